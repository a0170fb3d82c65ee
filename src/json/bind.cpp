// RequestBinder: request bodies of the administration API into request records.
//
// Two passes: the scanner validates the first JSON value of the body (so a syntax error
// anywhere in it wins over any type mismatch), then a reader over that valid text assigns the
// fields and remembers the first mismatch while it goes on.
#include <charconv>

#include "json/internal.h"
#include "json/json.h"

namespace json {

// One registered binding: kind picks which output pointer is written, key is matched against body
// keys, and name appears only in required-field lines.
struct RequestBinder::Field {
  enum class Kind { kText, kInt, kTextList, kRaw, kRecordList };
  Field(Kind k, std::string json_key, std::string field_name, Rule r)
      : kind(k), key(std::move(json_key)), name(std::move(field_name)), rule(r) {}
  Kind kind;
  std::string key;
  std::string name;
  Rule rule = Rule::kOptional;
  std::string* text = nullptr;
  int64_t* integer = nullptr;
  std::vector<std::string>* list = nullptr;
  std::optional<std::string>* raw = nullptr;
  ListAccess records;
  // Cleared at each Bind and set when the key is met, even if its value is null or mismatched.
  bool present = false;
};

namespace {

// Discards every event, because the first pass only needs the scanner's verdict and the end of the
// first value.
struct NullSink {
  void BeginObject() {}
  void EndObject() {}
  void BeginArray() {}
  void EndArray() {}
  void Key(const char*, const char*, bool) {}
  void String(const char*, const char*, bool) {}
  void Number(const char*, const char*, bool) {}
  void Bool(bool) {}
  void Null() {}
  void Comma() {}
  void Colon() {}
};

// Reads text that the scanner has already accepted; it checks nothing.
class Reader {
 public:
  Reader(const char* p, const char* end) : p_(p), end_(end) {}

  char Peek() {
    SkipSpace();
    return *p_;
  }

  // p_ starts on the opening quote and ends past the closing one, so start to p_ - 1 is the
  // escaped body given to AppendUnquoted.
  std::string ReadString() {
    SkipSpace();
    const char* start = ++p_;
    SkipStringBody();
    std::string s;
    internal::AppendUnquoted(s, start, p_ - 1);
    return s;
  }

  std::string_view ReadLiteral() {
    SkipSpace();
    const char* start = p_;
    while (p_ < end_ && IsLiteralByte(*p_)) ++p_;
    return {start, static_cast<size_t>(p_ - start)};
  }

  // The text of the next value exactly as written; containers are skipped by counting
  // brackets, so any depth is fine.
  std::string_view SkipValue() {
    // The do-while takes at least one token, so a scalar stops after itself; for [1,{"a":2}] depth
    // goes 1, 2, 1, 0, and the view keeps the inner spacing but no trailing space.
    SkipSpace();
    const char* start = p_;
    int depth = 0;
    do {
      switch (*p_) {
        case '"':
          ++p_;
          SkipStringBody();
          break;
        case '{':
        case '[':
          ++depth;
          ++p_;
          break;
        case '}':
        case ']':
          --depth;
          ++p_;
          break;
        case ',':
        case ':':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          ++p_;
          break;
        default:
          ReadLiteral();
      }
    } while (depth > 0);
    return {start, static_cast<size_t>(p_ - start)};
  }

  // Calls f(key) for each member; f consumes the member's value.
  template <class F>
  void ForEachMember(F f) {
    // f must consume the whole value, or the next Peek would not land on the ',' or '}' that ends
    // the member.
    SkipSpace();
    ++p_;  // '{'
    if (Peek() == '}') {
      ++p_;
      return;
    }
    for (;;) {
      std::string key = ReadString();
      SkipSpace();
      ++p_;  // ':'
      f(key);
      if (Peek() == ',') {
        ++p_;
        continue;
      }
      ++p_;  // '}'
      return;
    }
  }

  // Calls f(index) for each element; f consumes the element. Returns the element count.
  template <class F>
  size_t ForEachElement(F f) {
    SkipSpace();
    ++p_;  // '['
    if (Peek() == ']') {
      ++p_;
      return 0;
    }
    // For ["a","b",null] f runs with 0, 1 and 2, and 3 is returned; an empty array returns 0
    // without calling f.
    for (size_t i = 0;; ++i) {
      f(i);
      if (Peek() == ',') {
        ++p_;
        continue;
      }
      ++p_;  // ']'
      return i + 1;
    }
  }

 private:
  static bool IsLiteralByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '+' || c == '.';
  }
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // From after the opening quote to after the closing one.
  void SkipStringBody() {
    while (*p_ != '"') p_ += *p_ == '\\' ? 2 : 1;
    // A backslash skips the byte after it, so an escaped quote never stops the loop.
    ++p_;
  }

  const char* p_;
  const char* end_;
};

// An exact match anywhere wins over an earlier key that only matches under EqualFoldKey; -1 means
// no key matches, and the caller skips the value.
template <class Keys, class GetKey>
int MatchKey(const Keys& keys, GetKey get, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (get(keys[i]) == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualFoldKey(get(keys[i]), key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// One binding pass: only the first mismatch message is kept, and binding goes on so later fields
// are still assigned.
struct RequestBinder::Impl {
  // Where a mismatch happened: the innermost record being filled and the keys leading there.
  struct Where {
    std::string_view record;
    std::string path;
  };

  RequestBinder& b;
  Reader& r;
  std::optional<std::string> mismatch;

  // An empty record gives "into Go value of type handler.createSourceReq"; otherwise the text
  // reads "struct field createSourceReq.status of type int64".
  void Mismatch(const Where& w, std::string_view found, std::string_view type) {
    if (mismatch) return;
    std::string m = "json: cannot unmarshal ";
    m.append(found).append(" into Go ");
    if (w.record.empty()) {
      m.append("value of type ");
    } else {
      m.append("struct field ").append(w.record).append(".").append(w.path).append(" of type ");
    }
    m.append(type);
    mismatch = std::move(m);
  }

  // A string overwrites *out; null leaves it, so {"name":"a","name":null} keeps "a"; any other
  // kind is a mismatch and is skipped.
  void BindText(std::string* out, const Where& w) {
    const char c = r.Peek();
    if (c == '"') {
      *out = r.ReadString();
      return;
    }
    if (c != 'n') Mismatch(w, KindName(TokenKind(c)), "string");
    r.SkipValue();
  }

  // from_chars must use the whole literal and fit int64: 1.0 stops at '.', 1e2 stops at 'e' and
  // 9223372036854775808 overflows, and each is reported with its text; -0 gives 0.
  void BindInt(int64_t* out, const Where& w) {
    const char c = r.Peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view lit = r.ReadLiteral();
      int64_t v = 0;
      auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      if (res.ec == std::errc() && res.ptr == lit.data() + lit.size()) {
        *out = v;
      } else {
        Mismatch(w, "number " + std::string(lit), "int64");
      }
      return;
    }
    if (c != 'n') Mismatch(w, KindName(TokenKind(c)), "int64");
    r.SkipValue();
  }

  // null clears the list and a non-array is a mismatch; an array decodes over the existing
  // elements, appends past them, and is cut to the element count.
  void BindTextList(std::vector<std::string>* out, const Where& w) {
    const char c = r.Peek();
    if (c == 'n') {
      out->clear();
    } else if (c != '[') {
      Mismatch(w, KindName(TokenKind(c)), "[]string");
    } else {
      // Elements already there are decoded over, as the reference decoder does.
      const size_t n = r.ForEachElement([&](size_t i) {
        if (i >= out->size()) out->emplace_back();
        BindText(&(*out)[i], w);
      });
      out->resize(n);
      return;
    }
    // Reached only for null and mismatch, since the array branch has already consumed its value.
    r.SkipValue();
  }

  // Member mismatches name the element record and the path field.member, as in
  // Condition.conditions.value; non-object elements are reported with the element type.
  void BindRecordList(const ListAccess& a, const Where& w) {
    const char c = r.Peek();
    if (c == 'n') {
      a.resize(0);
    } else if (c != '[') {
      Mismatch(w, KindName(TokenKind(c)), "[]" + a.type);
    } else {
      const size_t n = r.ForEachElement([&](size_t i) {
        // The list is grown before filling so member(i, m) has an element to write into; a null
        // element leaves that element as it is.
        if (i >= a.size()) a.resize(i + 1);
        const char e = r.Peek();
        if (e != '{') {
          if (e != 'n') Mismatch(w, KindName(TokenKind(e)), a.type);
          r.SkipValue();
          return;
        }
        r.ForEachMember([&](const std::string& key) {
          const int m = MatchKey(
              a.keys, [](const std::string& k) -> std::string_view { return k; }, key);
          if (m < 0) {
            r.SkipValue();
            return;
          }
          BindText(a.member(i, static_cast<size_t>(m)), Where{a.name, w.path + "." + a.keys[m]});
        });
      });
      a.resize(n);
      return;
    }
    r.SkipValue();
  }

  void BindField(Field& f) {
    // present is set first, so a null or mismatched value still counts as present.
    const Where w{b.record_, f.key};
    f.present = true;
    switch (f.kind) {
      case Field::Kind::kText:
        BindText(f.text, w);
        break;
      case Field::Kind::kInt:
        BindInt(f.integer, w);
        break;
      case Field::Kind::kTextList:
        BindTextList(f.list, w);
        break;
      case Field::Kind::kRecordList:
        BindRecordList(f.records, w);
        break;
      // Raw keeps the exact text, null included, so a met key always gives the optional a value.
      case Field::Kind::kRaw:
        *f.raw = std::string(r.SkipValue());
        break;
    }
  }

  // A top-level null binds nothing; members bind in order, so with a repeated key the later
  // non-null value wins.
  void BindRecord() {
    const char c = r.Peek();
    if (c == 'n') return;
    if (c != '{') {
      Mismatch(Where{}, KindName(TokenKind(c)), b.type_);
      return;
    }
    r.ForEachMember([&](const std::string& key) {
      const int i = MatchKey(
          b.fields_, [](const Field& f) -> std::string_view { return f.key; }, key);
      if (i < 0) {
        r.SkipValue();
      } else {
        BindField(b.fields_[static_cast<size_t>(i)]);
      }
    });
  }
};

std::string RequiredFieldLine(std::string_view record, std::string_view field) {
  std::string s = "Key: '";
  s.append(record).append(".").append(field).append("' Error:Field validation for '");
  s.append(field).append("' failed on the 'required' tag");
  return s;
}

RequestBinder::RequestBinder(std::string record, std::string type)
    : record_(std::move(record)), type_(std::move(type)) {}

RequestBinder::~RequestBinder() = default;

// Registration order sets the order of the required-field lines; out is written by each later
// Bind, so it must stay valid until then.
RequestBinder& RequestBinder::Text(std::string key, std::string field, std::string* out,
                                   Rule rule) {
  Field f(Field::Kind::kText, std::move(key), std::move(field), rule);
  f.text = out;
  fields_.push_back(std::move(f));
  return *this;
}

RequestBinder& RequestBinder::Int(std::string key, std::string field, int64_t* out, Rule rule) {
  Field f(Field::Kind::kInt, std::move(key), std::move(field), rule);
  f.integer = out;
  fields_.push_back(std::move(f));
  return *this;
}

RequestBinder& RequestBinder::TextList(std::string key, std::string field,
                                       std::vector<std::string>* out) {
  Field f(Field::Kind::kTextList, std::move(key), std::move(field), Rule::kOptional);
  f.list = out;
  fields_.push_back(std::move(f));
  return *this;
}

RequestBinder& RequestBinder::Raw(std::string key, std::string field,
                                  std::optional<std::string>* out, Rule rule) {
  Field f(Field::Kind::kRaw, std::move(key), std::move(field), rule);
  f.raw = out;
  fields_.push_back(std::move(f));
  return *this;
}

RequestBinder& RequestBinder::AddRecordList(std::string key, std::string field, ListAccess access) {
  Field f(Field::Kind::kRecordList, std::move(key), std::move(field), Rule::kOptional);
  f.records = std::move(access);
  fields_.push_back(std::move(f));
  return *this;
}

// Answers false for unknown keys and for keys not met in the latest Bind.
bool RequestBinder::Present(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return f.present;
  }
  return false;
}

// A syntax error returns before any assignment; a mismatch returns after the pass, when fields may
// already be written; only a body with neither reaches the required checks.
base::Status RequestBinder::Bind(std::string_view body) {
  for (Field& f : fields_) f.present = false;
  NullSink sink;
  internal::Scanner<NullSink> scanner(body, internal::ScanMode::kFirstValue, sink);
  auto end = scanner.Run();
  // Scanner errors pass through unchanged, e.g. "EOF" for an empty or all-space body.
  if (!end) return std::unexpected(std::move(end.error()));

  Reader reader(body.data(), body.data() + *end);
  Impl impl{*this, reader, std::nullopt};
  impl.BindRecord();
  if (impl.mismatch) return base::Fail(std::move(*impl.mismatch), base::ErrorKind::kInvalid);

  std::string lines;
  for (const Field& f : fields_) {
    if (f.rule != Rule::kRequired) continue;
    bool missing = false;
    // Missing means empty text, a zero integer or a raw value never assigned, so an explicit "" or
    // 0 also fails.
    switch (f.kind) {
      case Field::Kind::kText:
        missing = f.text->empty();
        break;
      case Field::Kind::kInt:
        missing = *f.integer == 0;
        break;
      case Field::Kind::kRaw:
        missing = !f.raw->has_value();
        break;
      default:
        break;
    }
    if (!missing) continue;
    if (!lines.empty()) lines.push_back('\n');
    lines += RequiredFieldLine(record_, f.name);
  }
  if (!lines.empty()) return base::Fail(std::move(lines), base::ErrorKind::kInvalid);
  return {};
}

}  // namespace json

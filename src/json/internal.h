// Internal to the json module. The one JSON grammar shared by Parse, Compact and the request
// binder: Scanner walks the text once, without recursion, and reports tokens to a Sink whose
// calls are inlined (no virtual dispatch per token). Error texts are the reference decoder's.
// Also the tree walk and the number formatting shared by the encoder and the printer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"
#include "json/json.h"

namespace json::internal {

inline constexpr size_t kMaxDepth = 10000;

// kDocument: the whole text is one value ("unexpected end of JSON input"; text after the value
// is an error). kFirstValue: a stream decoder's first value ("EOF" for blank input,
// "unexpected EOF" for a value cut short; what follows the value is not looked at).
enum class ScanMode { kDocument, kFirstValue };

// "invalid character 'x' <context>", the byte quoted as the reference decoder quotes it.
base::Error SyntaxError(unsigned char c, std::string_view context);

// Length of the valid UTF-8 sequence starting at p (p < end, *p >= 0x80), or 0 when the byte
// does not start one (then it stands alone as one invalid byte).
inline size_t Utf8SeqLen(const unsigned char* p, const unsigned char* end) {
  return base::ValidSequenceLength(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
}

// Decodes the inside of a syntactically valid string literal (without the quotes): escapes
// resolved, each invalid UTF-8 byte and each unpaired surrogate escape becomes U+FFFD.
void AppendUnquoted(std::string& out, const char* begin, const char* end);

// Appends s with only '<' '>' '&' and U+2028/U+2029 escaped, every other byte as it is.
void AppendHtmlEscaped(std::string& out, const char* begin, const char* end);

// Visits root depth-first without recursion, however deep it is nested, calling
//   out.Scalar(v)           for null, bool, number and string values,
//   out.Open(container)     on entering an array or object (empty ones too),
//   out.Member(i, key)      before member i of the innermost open container (key: the
//                           object's key, nullptr in an array),
//   out.Close(container)    after its last member.
template <class Output>
void Walk(const Value& root, Output& out) {
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  const Value* cur = &root;
  for (;;) {
    if (cur->is_array() || cur->is_object()) {
      out.Open(*cur);
      stack.push_back({cur, 0});
    } else {
      out.Scalar(*cur);
    }
    // Find the next value, closing finished containers on the way.
    for (;;) {
      if (stack.empty()) return;
      Frame& f = stack.back();
      if (f.v->is_array()) {
        const Array& a = f.v->array();
        if (f.next < a.size()) {
          out.Member(f.next, nullptr);
          cur = &a[f.next++];
          break;
        }
      } else {
        const Object& o = f.v->object();
        if (f.next < o.size()) {
          const auto& e = *(o.begin() + static_cast<ptrdiff_t>(f.next));
          out.Member(f.next++, &e.first);
          cur = &e.second;
          break;
        }
      }
      out.Close(*f.v);
      stack.pop_back();
    }
  }
}

// Shortest round-trip number as the encoder writes it / as "%v" prints it.
void AppendNumber(std::string& out, double d);
void AppendFloatV(std::string& out, double d);

// Byte classes inside a string literal: 0 ordinary, 1 '"', 2 '\\', 3 control, 4 non-ASCII.
constexpr std::array<uint8_t, 256> MakeStringClass() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}
inline constexpr std::array<uint8_t, 256> kStringClass = MakeStringClass();

// Sink interface (all members called directly, so they inline):
//   void BeginObject(); void EndObject(); void BeginArray(); void EndArray();
//   void Key(const char* b, const char* e, bool plain);     // plain: no escapes, valid UTF-8
//   void String(const char* b, const char* e, bool plain);  // b..e inside the quotes
//   void Number(const char* b, const char* e, bool integer);  // integer: digits and '-' only
//   void Bool(bool); void Null(); void Comma(); void Colon();
template <class Sink>
class Scanner {
 public:
  Scanner(std::string_view text, ScanMode mode, Sink& sink)
      : begin_(text.data()), end_(text.data() + text.size()), mode_(mode), sink_(sink) {}

  // Offset just past the value, or the error.
  base::Result<size_t> Run();

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  void SkipSpace(const char*& p) const {
    while (p < end_ && IsSpace(*p)) ++p;
  }
  // Input ended where white space would have been fine.
  std::unexpected<base::Error> EndError() const {
    return base::Fail(mode_ == ScanMode::kDocument ? "unexpected end of JSON input"
                                                   : "unexpected EOF");
  }
  // Offending byte at p inside a token; at the end of input the reference decoder judges a
  // blank in its place.
  std::unexpected<base::Error> TokenError(const char* p, std::string_view context) const {
    if (p == end_) {
      if (mode_ == ScanMode::kFirstValue) return base::Fail("unexpected EOF");
      return std::unexpected(SyntaxError(' ', context));
    }
    return std::unexpected(SyntaxError(static_cast<unsigned char>(*p), context));
  }
  std::unexpected<base::Error> CharError(const char* p, std::string_view context) const {
    return std::unexpected(SyntaxError(static_cast<unsigned char>(*p), context));
  }
  // p points after the opening quote; on success p points after the closing quote.
  template <bool kKey>
  bool ScanString(const char*& p, std::unexpected<base::Error>& err);
  bool ScanLiteral(const char*& p, std::string_view word, std::unexpected<base::Error>& err);

  const char* const begin_;
  const char* const end_;
  const ScanMode mode_;
  Sink& sink_;
  std::vector<uint8_t> stack_;  // 1 = object, 0 = array
};

template <class Sink>
template <bool kKey>
bool Scanner<Sink>::ScanString(const char*& p, std::unexpected<base::Error>& err) {
  const char* start = p;
  bool plain = true;
  for (;;) {
    // Eight bytes at a time while none of them is '"', '\\', a control or non-ASCII byte.
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    while (end_ - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
      const uint64_t special =
          ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20) | w;
      if (special & kHigh) break;
      p += 8;
    }
    while (p < end_ && kStringClass[static_cast<unsigned char>(*p)] == 0) ++p;
    if (p == end_) {
      err = EndError();
      return false;
    }
    switch (kStringClass[static_cast<unsigned char>(*p)]) {
      case 1:
        if constexpr (kKey) {
          sink_.Key(start, p, plain);
        } else {
          sink_.String(start, p, plain);
        }
        ++p;
        return true;
      case 2:
        plain = false;
        ++p;
        if (p == end_) {
          err = TokenError(p, "in string escape code");
          return false;
        }
        switch (*p) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            ++p;
            break;
          case 'u':
            ++p;
            for (int i = 0; i < 4; ++i, ++p) {
              if (p == end_ || !IsHex(*p)) {
                err = TokenError(p, "in \\u hexadecimal character escape");
                return false;
              }
            }
            break;
          default:
            err = CharError(p, "in string escape code");
            return false;
        }
        break;
      case 3:
        err = CharError(p, "in string literal");
        return false;
      default: {  // non-ASCII: a valid sequence keeps the string plain
        size_t n = Utf8SeqLen(reinterpret_cast<const unsigned char*>(p),
                              reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          plain = false;
          n = 1;
        }
        p += n;
      }
    }
  }
}

template <class Sink>
bool Scanner<Sink>::ScanLiteral(const char*& p, std::string_view word,
                                std::unexpected<base::Error>& err) {
  // p points at the first letter, already checked.
  for (size_t i = 1; i < word.size(); ++i) {
    ++p;
    if (p == end_ || *p != word[i]) {
      std::string context = "in literal ";
      context.append(word).append(" (expecting '").append(1, word[i]).append("')");
      err = TokenError(p, context);
      return false;
    }
  }
  ++p;
  return true;
}

template <class Sink>
base::Result<size_t> Scanner<Sink>::Run() {
  std::unexpected<base::Error> err(base::Error{});
  const char* p = begin_;
  SkipSpace(p);
  if (p == end_) {
    return base::Fail(mode_ == ScanMode::kDocument ? "unexpected end of JSON input" : "EOF");
  }

value:  // p < end_, at the first byte of a value
  switch (*p) {
    case '{':
      if (stack_.size() >= kMaxDepth) return CharError(p, "exceeded max depth");
      stack_.push_back(1);
      sink_.BeginObject();
      ++p;
      SkipSpace(p);
      if (p == end_) return EndError();
      if (*p == '}') {
        ++p;
        stack_.pop_back();
        sink_.EndObject();
        goto after_value;
      }
      if (*p != '"') return CharError(p, "looking for beginning of object key string");
      goto key;
    case '[':
      if (stack_.size() >= kMaxDepth) return CharError(p, "exceeded max depth");
      stack_.push_back(0);
      sink_.BeginArray();
      ++p;
      SkipSpace(p);
      if (p == end_) return EndError();
      if (*p == ']') {
        ++p;
        stack_.pop_back();
        sink_.EndArray();
        goto after_value;
      }
      goto value;
    case '"':
      ++p;
      if (!ScanString<false>(p, err)) return err;
      goto after_value;
    case 't':
      if (!ScanLiteral(p, "true", err)) return err;
      sink_.Bool(true);
      goto after_value;
    case 'f':
      if (!ScanLiteral(p, "false", err)) return err;
      sink_.Bool(false);
      goto after_value;
    case 'n':
      if (!ScanLiteral(p, "null", err)) return err;
      sink_.Null();
      goto after_value;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const char* start = p;
      bool integer = true;
      if (*p == '-') {
        ++p;
        if (p == end_ || !IsDigit(*p)) return TokenError(p, "in numeric literal");
      }
      if (*p == '0') {
        ++p;
      } else {
        while (p < end_ && IsDigit(*p)) ++p;
      }
      if (p < end_ && *p == '.') {
        integer = false;
        ++p;
        if (p == end_ || !IsDigit(*p))
          return TokenError(p, "after decimal point in numeric literal");
        while (p < end_ && IsDigit(*p)) ++p;
      }
      if (p < end_ && (*p == 'e' || *p == 'E')) {
        integer = false;
        ++p;
        if (p < end_ && (*p == '+' || *p == '-')) ++p;
        if (p == end_ || !IsDigit(*p)) return TokenError(p, "in exponent of numeric literal");
        while (p < end_ && IsDigit(*p)) ++p;
      }
      sink_.Number(start, p, integer);
      goto after_value;
    }
    default:
      return CharError(p, "looking for beginning of value");
  }

key:  // *p == '"'
  ++p;
  if (!ScanString<true>(p, err)) return err;
  SkipSpace(p);
  if (p == end_) return EndError();
  if (*p != ':') return CharError(p, "after object key");
  sink_.Colon();
  ++p;
  SkipSpace(p);
  if (p == end_) return EndError();
  goto value;

after_value:
  if (stack_.empty()) {
    if (mode_ == ScanMode::kFirstValue) return static_cast<size_t>(p - begin_);
    SkipSpace(p);
    if (p != end_) return CharError(p, "after top-level value");
    return static_cast<size_t>(p - begin_);
  }
  SkipSpace(p);
  if (p == end_) return EndError();
  if (stack_.back() != 0) {
    if (*p == ',') {
      sink_.Comma();
      ++p;
      SkipSpace(p);
      if (p == end_) return EndError();
      if (*p != '"') return CharError(p, "looking for beginning of object key string");
      goto key;
    }
    if (*p == '}') {
      ++p;
      stack_.pop_back();
      sink_.EndObject();
      goto after_value;
    }
    return CharError(p, "after object key:value pair");
  }
  if (*p == ',') {
    sink_.Comma();
    ++p;
    SkipSpace(p);
    if (p == end_) return EndError();
    goto value;
  }
  if (*p == ']') {
    ++p;
    stack_.pop_back();
    sink_.EndArray();
    goto after_value;
  }
  return CharError(p, "after array element");
}

}  // namespace json::internal

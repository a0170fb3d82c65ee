// Compact JSON output: string quoting, whole values and the Writer.
#include <array>
#include <charconv>

#include "json/internal.h"
#include "json/json.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are inside a quoted string.
constexpr std::array<bool, 256> MakeSafe() {
  std::array<bool, 256> t{};
  // Printable ASCII only; bytes from 0x80 up stay false, so AppendQuoted checks them as UTF-8.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafe();

// Compact JSON of one value, members in their stored order.
struct Encoder {
  std::string& out;

  void Scalar(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null:
        out.append("null");
        break;
      case Value::Kind::Bool:
        out.append(v.boolean() ? "true" : "false");
        break;
      case Value::Kind::Number:
        internal::AppendNumber(out, v.number());
        break;
      default:
        AppendQuoted(out, v.string());
    }
  }
  void Open(const Value& v) { out.push_back(v.is_array() ? '[' : '{'); }
  void Member(size_t i, const std::string* key) {
    if (i > 0) out.push_back(',');
    if (key != nullptr) {
      AppendQuoted(out, *key);
      out.push_back(':');
    }
  }
  void Close(const Value& v) { out.push_back(v.is_array() ? ']' : '}'); }
};

void EncodeTo(std::string& out, const Value& v) {
  Encoder encoder{out};
  internal::Walk(v, encoder);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), p - run); };
  while (p < end) {
    const unsigned char c = *p;
    if (kSafe[c]) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:  // other controls, '<', '>', '&'
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      run = ++p;
      continue;
    }
    const size_t n = internal::Utf8SeqLen(p, end);
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      run = ++p;
    } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush();
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      run = p += 3;
    } else {
      p += n;
    }
  }
  flush();
  out.push_back('"');
}

std::string Encode(const Value& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

// first_ holds one flag per open container, true until its first item, and a value right after Key
// takes no comma. For {"a":1,"b":2}, Key a clears the flag, 1 follows the key, and Key b adds the
// comma.
void Writer::Separator() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  Separator();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // Pops the flag pushed by the matching Begin call, so calls must nest.
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  Separator();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  Separator();
  AppendQuoted(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separator();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Number(double d) {
  Separator();
  internal::AppendNumber(out_, d);
  return *this;
}

Writer& Writer::Int(int64_t i) {
  Separator();
  // 24 bytes hold any int64, whose longest form has 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Bool(bool b) {
  Separator();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  Separator();
  out_.append("null");
  return *this;
}

// Appended unchecked, so the caller supplies valid compact JSON.
Writer& Writer::RawCompacted(std::string_view compact_json) {
  Separator();
  out_.append(compact_json);
  return *this;
}

Writer& Writer::Value(const json::Value& v) {
  Separator();
  EncodeTo(out_, v);
  return *this;
}

}  // namespace json

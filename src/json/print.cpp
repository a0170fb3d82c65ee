// The printed ("%v") form of values, as conditions compare and templates insert them.
#include "json/internal.h"
#include "json/json.h"

namespace json {

namespace {

// Texts as they are, "<nil>", lists as [a b], maps as map[k:v k:v].
struct Printer {
  std::string& out;

  void Scalar(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null:
        out.append("<nil>");
        break;
      case Value::Kind::Bool:
        out.append(v.boolean() ? "true" : "false");
        break;
      case Value::Kind::Number:
        internal::AppendFloatV(out, v.number());
        break;
      default:
        out.append(v.string());
    }
  }
  void Open(const Value& v) { out.append(v.is_array() ? "[" : "map["); }
  void Member(size_t i, const std::string* key) {
    if (i > 0) out.push_back(' ');
    if (key != nullptr) {
      out.append(*key);
      out.push_back(':');
    }
  }
  void Close(const Value&) { out.push_back(']'); }
};

}  // namespace

void PrintTo(std::string& out, const Value& root) {
  Printer printer{out};
  internal::Walk(root, printer);
}

std::string Print(const Value& v) {
  std::string out;
  PrintTo(out, v);
  return out;
}

}  // namespace json

// The printed ("%v") form of values, as conditions compare and templates insert them.
#include "json/internal.h"
#include "json/json.h"

namespace json {

void PrintTo(std::string& out, const Value& root) {
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  const Value* cur = &root;
  for (;;) {
    switch (cur->kind()) {
      case Value::Kind::Null:
        out.append("<nil>");
        break;
      case Value::Kind::Bool:
        out.append(cur->boolean() ? "true" : "false");
        break;
      case Value::Kind::Number:
        internal::AppendFloatV(out, cur->number());
        break;
      case Value::Kind::String:
        out.append(cur->string());
        break;
      case Value::Kind::Array:
        out.push_back('[');
        stack.push_back({cur, 0});
        break;
      case Value::Kind::Object:
        out.append("map[");
        stack.push_back({cur, 0});
        break;
    }
    // Find the next value to print, closing finished containers on the way.
    for (;;) {
      if (stack.empty()) return;
      Frame& f = stack.back();
      const size_t size = f.v->is_array() ? f.v->array().size() : f.v->object().size();
      if (f.next < size) {
        if (f.next > 0) out.push_back(' ');
        if (f.v->is_array()) {
          cur = &f.v->array()[f.next];
        } else {
          const auto& e = *(f.v->object().begin() + static_cast<ptrdiff_t>(f.next));
          out.append(e.first);
          out.push_back(':');
          cur = &e.second;
        }
        ++f.next;
        break;
      }
      out.push_back(']');
      stack.pop_back();
    }
  }
}

std::string Print(const Value& v) {
  std::string out;
  PrintTo(out, v);
  return out;
}

}  // namespace json

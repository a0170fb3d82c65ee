// Run-time values of the template engine. They model the Go values a template sees when its data
// is a map[string]interface{} decoded from JSON: a value taken out of a list or map keeps the
// static type interface{} ("iface"), which changes error texts and nil handling, and literals of
// the template add int, uint8 (a byte of a string), complex128 and typed strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tmpl {

enum class Kind : uint8_t {
  kInvalid,  // no value at all (Go's zero reflect.Value)
  kNil,      // a nil interface{}; only with iface set
  kBool,
  kInt,    // Go int (64 bits)
  kUint8,  // a byte taken out of a string
  kFloat,  // float64
  kComplex,
  kString,
  kList,  // []interface{}
  kMap,   // map[string]interface{}
};

struct Value {
  Kind kind = Kind::kInvalid;
  bool iface = false;  // static type interface{}: the value came out of a list or a map
  bool json = false;   // kFloat: a number of the data, not a literal of the template
  bool b = false;
  int64_t i = 0;  // kInt; kUint8 in 0..255
  double f = 0;   // kFloat; real part of kComplex
  double im = 0;  // imaginary part of kComplex
  std::string_view s;
  std::shared_ptr<const std::string> hold;  // owns s when the text was computed
  const json::Value* elems = nullptr;       // kList: first element
  size_t len = 0;                           // kList: length
  size_t cap = 0;                           // kList: capacity (for 3-index slices)
  const json::Object* map = nullptr;        // kMap

  static Value Bool(bool v) {
    Value x;
    x.kind = Kind::kBool;
    x.b = v;
    return x;
  }
  static Value Int(int64_t v) {
    Value x;
    x.kind = Kind::kInt;
    x.i = v;
    return x;
  }
  static Value Uint8(uint8_t v) {
    Value x;
    x.kind = Kind::kUint8;
    x.i = v;
    return x;
  }
  static Value Float(double v) {
    Value x;
    x.kind = Kind::kFloat;
    x.f = v;
    return x;
  }
  static Value Complex(double re, double im) {
    Value x;
    x.kind = Kind::kComplex;
    x.f = re;
    x.im = im;
    return x;
  }
  // A string whose bytes outlive the execution (template text or data).
  static Value StringView(std::string_view v) {
    Value x;
    x.kind = Kind::kString;
    x.s = v;
    return x;
  }
  static Value String(std::string v) {
    Value x;
    x.kind = Kind::kString;
    auto h = std::make_shared<const std::string>(std::move(v));
    x.s = *h;
    x.hold = std::move(h);
    return x;
  }
  static Value List(const json::Value* elems, size_t len, size_t cap) {
    Value x;
    x.kind = Kind::kList;
    x.elems = elems;
    x.len = len;
    x.cap = cap;
    return x;
  }
  static Value Map(const json::Object* m) {
    Value x;
    x.kind = Kind::kMap;
    x.map = m;
    return x;
  }
  static Value NilInterface() {
    Value x;
    x.kind = Kind::kNil;
    x.iface = true;
    return x;
  }
  // The interface{} value a list element or map entry holds.
  static Value FromJson(const json::Value& v);

  bool valid() const { return kind != Kind::kInvalid; }
  // A number of the data that is a whole number below 2^53 in magnitude (exactly an integer).
  bool ExactInteger() const;
  bool is_nil_iface() const { return kind == Kind::kNil; }
  // Go's indirectInterface: the dynamic value of an interface, Invalid for a nil one.
  Value Concrete() const {
    if (!iface) return *this;
    if (kind == Kind::kNil) return Value{};
    Value x = *this;
    x.iface = false;
    return x;
  }
  Value AsInterface() const {
    Value x = *this;
    x.iface = true;
    return x;
  }
};

// Go type name of the value's static type: "interface {}", "float64", "[]interface {}", ...
std::string_view TypeName(const Value& v);
// Go type name of the dynamic type (what %T prints); "<nil>" for nil.
std::string_view DynamicTypeName(const Value& v);

}  // namespace tmpl

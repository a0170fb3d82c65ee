// JSON with the service's exact semantics.
//
// Decoding (Parse) turns text into a dynamic Value of six kinds: null, bool, number (always a
// 64-bit double), string, array, object. Objects keep one entry per key (the last duplicate
// wins) in ascending byte order of the keys. Invalid UTF-8 inside strings becomes U+FFFD, one
// replacement per bad byte. Error texts follow the reference decoder word for word:
// "unexpected end of JSON input", "invalid character 'x' looking for beginning of value",
// "invalid character 'x' after top-level value", nesting deeper than 10000 levels is a syntax
// error ("exceeded max depth"), a number beyond the double range fails ("json: cannot unmarshal
// number 1e400 into Go value of type float64").
//
// Encoding (Writer) writes compact JSON: strings escape '"', '\\', \n \r \t, other control
// characters as \u00XX (lower-case hex), '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 as
// \u2028 \u2029, each invalid UTF-8 byte as \ufffd. Numbers use the shortest round-trip digits,
// plain decimal for 1e-6 <= |x| < 1e21, else exponent form (1e+21, 1e-7); -0 prints "-0".
//
// Compact() validates raw JSON text and rewrites it compactly with the same string escaping,
// keeping number texts exactly as written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace json {

using base::Result;

class Value;
using Array = std::vector<Value>;

// Object: unique keys kept sorted in ascending byte order (unsigned comparison).
class Object {
 public:
  using Entry = std::pair<std::string, Value>;

  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Inserts or replaces (a later duplicate key wins).
  void Set(std::string key, Value v);
  bool Erase(std::string_view key);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // For builders that already hold sorted, unique entries.
  static Object FromSorted(std::vector<Entry> entries);

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int) = delete;  // numbers are doubles; say so explicitly
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool boolean() const { return std::get<bool>(v_); }
  double number() const { return std::get<double>(v_); }
  const std::string& string() const { return std::get<std::string>(v_); }
  const Array& array() const { return std::get<Array>(v_); }
  Array& array() { return std::get<Array>(v_); }
  const json::Object& object() const { return std::get<json::Object>(v_); }
  json::Object& object() { return std::get<json::Object>(v_); }

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, json::Object> v_;
};

// Decodes exactly one JSON value (white space allowed around it); text after it is an error.
Result<Value> Parse(std::string_view text);

// Compact encoding of a Value; object keys come out in ascending order.
std::string Encode(const Value& v);

// Validates raw JSON and returns it compacted, strings re-escaped as above, number texts kept.
Result<std::string> Compact(std::string_view raw);

// Shortest round-trip number as the encoder writes it (see header comment).
std::string FormatNumber(double d);

// Printed form of a value (the general "%v" formatting): texts as they are; numbers shortest
// with exponent form when the decimal exponent is < -4 or >= 6 ("1e+06", "1e-05", "-0");
// true/false; null as "<nil>"; lists "[a b]"; maps "map[k:v ...]" in ascending key order.
std::string Print(const Value& v);
void PrintTo(std::string& out, const Value& v);
// The number part of Print alone.
std::string FormatFloatV(double d);

// Streaming writer for records (members in the caller's order) and small answers.
class Writer {
 public:
  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Number(double d);
  Writer& Int(int64_t i);
  Writer& Bool(bool b);
  Writer& Null();
  // Embeds already-valid compact JSON as is (e.g. the output of Compact or Encode).
  Writer& RawCompacted(std::string_view compact_json);
  Writer& Value(const json::Value& v);

 private:
  void Separator();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container: no element written yet
  bool after_key_ = false;
};

// Appends s as a quoted JSON string with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace json

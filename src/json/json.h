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
// NaN and the infinities, which JSON cannot spell and Parse never yields, are written as null.
//
// Compact() validates raw JSON text and rewrites it compactly: white space between tokens is
// dropped, '<' '>' '&' and U+2028/U+2029 inside strings are escaped as above, everything else
// (number texts, the escapes as written, other bytes) is kept exactly as it came.
//
// Deeply nested values are safe everywhere: decoding, encoding, printing and copying never
// recurse on the machine stack, and destruction only to a small fixed depth.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  friend class Value;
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

  // Copies and destroys nested values with an explicit work list (no recursion).
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  // Safe also when other lives inside this value (v = std::move(v.array()[0])).
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      auto taken = std::move(other.v_);
      v_ = std::move(taken);
    }
    return *this;
  }
  ~Value() {
    if (v_.index() >= 4) DestroyNested();
  }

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
  void DestroyNested();
  std::variant<std::nullptr_t, bool, double, std::string, Array, json::Object> v_;
};

// The kind as type-mismatch messages name it: "null", "bool", "number", "string", "array",
// "object".
std::string_view KindName(Value::Kind kind);
// The kind of the valid JSON value whose text starts with the byte `first` ('{' object, '['
// array, '"' string, 't'/'f' bool, 'n' null, anything else number).
Value::Kind TokenKind(char first);

// Key matching of record decoders: whether `key` equals the ASCII field name `name` without
// regard to letter case. The fold is the reference decoder's: ASCII letters, plus the two
// non-ASCII letters that fold onto ASCII ones (U+212A KELVIN SIGN as k, U+017F LATIN SMALL
// LETTER LONG S as s).
bool EqualFoldKey(std::string_view name, std::string_view key);
// The member for the field `name`: the exact key if present, else the first key (in ascending
// order) that EqualFoldKey matches; nullptr when there is none.
const Value* FindMember(const Object& o, std::string_view name);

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

// Binding of request bodies into request records, as the administration API reads them.
//
// Bind() decodes only the FIRST JSON value of the body (text after it is not read) into the
// registered fields. Messages: "EOF" for an empty or blank body, "unexpected EOF" for a value
// cut short, the syntax errors of Parse, and type mismatches shaped like
// "json: cannot unmarshal string into Go struct field createSourceReq.status of type int64" or
// "json: cannot unmarshal array into Go value of type handler.createSourceReq". A syntax error
// anywhere in the value wins over a type mismatch; of several mismatches the first is reported,
// after the whole value was decoded (fields before and after it are still set).
//
// Keys match a field's JSON key exactly, else without regard to letter case; unknown keys are
// ignored; a repeated key is decoded again over the earlier result (the last one wins). A JSON
// null leaves a text or integer field as it is and empties a list. Integer fields take only
// integral JSON numbers within the signed 64-bit range ("1.0", "1e2" and "\"5\"" are
// mismatches). A raw field keeps the value's text as written ("null" included) and counts as
// present whatever the value is.
//
// Only after a successful decoding are required fields checked, in registration order: a
// required text must not be empty, a required integer not 0, a required raw field must be
// present. The failure lists one RequiredFieldLine per missing field, joined by "\n".
enum class Rule { kOptional, kRequired };

// "Key: '<record>.<field>' Error:Field validation for '<field>' failed on the 'required' tag"
std::string RequiredFieldLine(std::string_view record, std::string_view field);

// Describes a record whose members are all texts, for lists of such records (conditions).
template <class T>
struct TextRecord {
  std::string name;  // struct name in messages: "Condition"
  std::string type;  // qualified type name in messages: "model.Condition"
  std::vector<std::pair<std::string, std::string T::*>> members;  // JSON key -> member
};

class RequestBinder {
 public:
  // record: the request record's name ("createRuleReq"); type: its qualified type name, used
  // when the whole body has the wrong type ("handler.createRuleReq").
  RequestBinder(std::string record, std::string type);
  ~RequestBinder();
  RequestBinder(const RequestBinder&) = delete;
  RequestBinder& operator=(const RequestBinder&) = delete;

  // key: the JSON key; field: the record's field name used in required-field lines.
  RequestBinder& Text(std::string key, std::string field, std::string* out,
                      Rule rule = Rule::kOptional);
  RequestBinder& Int(std::string key, std::string field, int64_t* out, Rule rule = Rule::kOptional);
  RequestBinder& TextList(std::string key, std::string field, std::vector<std::string>* out);
  // Absent key: *out stays nullopt; otherwise the value's text exactly as written.
  RequestBinder& Raw(std::string key, std::string field, std::optional<std::string>* out,
                     Rule rule = Rule::kOptional);
  template <class T>
  RequestBinder& RecordList(std::string key, std::string field, std::vector<T>* out,
                            const TextRecord<T>& spec);

  base::Status Bind(std::string_view body);
  // Whether the body carried the key (any value, null included) in the last Bind.
  bool Present(std::string_view key) const;

  // Type-erased access to a list of text records; RecordList builds it.
  struct ListAccess {
    std::string name, type;
    std::vector<std::string> keys;
    std::function<size_t()> size;
    std::function<void(size_t)> resize;
    std::function<std::string*(size_t element, size_t member)> member;
  };

 private:
  struct Field;
  struct Impl;  // the decoding, in bind.cpp
  RequestBinder& AddRecordList(std::string key, std::string field, ListAccess access);
  std::string record_, type_;
  std::vector<Field> fields_;
};

template <class T>
RequestBinder& RequestBinder::RecordList(std::string key, std::string field, std::vector<T>* out,
                                         const TextRecord<T>& spec) {
  ListAccess a;
  a.name = spec.name;
  a.type = spec.type;
  std::vector<std::string T::*> ptrs;
  for (const auto& [k, p] : spec.members) {
    a.keys.push_back(k);
    ptrs.push_back(p);
  }
  a.size = [out] { return out->size(); };
  a.resize = [out](size_t n) { out->resize(n); };
  a.member = [out, ptrs](size_t e, size_t m) { return &((*out)[e].*ptrs[m]); };
  return AddRecordList(std::move(key), std::move(field), std::move(a));
}

}  // namespace json

#include "tmpl/funcs.h"

#include <complex>
#include <vector>

#include "base/escape.h"
#include "tmpl/fmt.h"
#include "tmpl/unicode.h"

namespace tmpl {

namespace {

FuncResult Ok(Value v) { return FuncResult{std::move(v), {}}; }
FuncResult Fail(std::string msg) { return FuncResult{Value{}, std::move(msg)}; }

std::string Printf(std::string_view format, std::initializer_list<Value> args) {
  std::string out;
  std::vector<Value> v(args);
  Sprintf(out, format, v);
  return out;
}

// Index argument of index and slice: an integer in [0, cap]. An interface value is not looked
// into (slice passes its indexes unconverted).
bool IndexArg(const Value& index, size_t cap, int64_t* x, std::string* err) {
  if (!index.valid()) {
    *err = "cannot index slice/array with nil";
    return false;
  }
  if (index.iface || (index.kind != Kind::kInt && index.kind != Kind::kUint8)) {
    *err = "cannot index slice/array with type " + std::string(TypeName(index));
    return false;
  }
  *x = index.i;
  if (*x < 0 || static_cast<uint64_t>(*x) > cap) {
    *err = "index out of range: " + std::to_string(*x);
    return false;
  }
  return true;
}

enum class BasicKind { kInvalid, kBool, kComplex, kInt, kFloat, kString, kUint };

BasicKind Basic(const Value& v) {
  switch (v.kind) {
    case Kind::kBool:
      return BasicKind::kBool;
    case Kind::kInt:
      return BasicKind::kInt;
    case Kind::kUint8:
      return BasicKind::kUint;
    case Kind::kFloat:
      return BasicKind::kFloat;
    case Kind::kComplex:
      return BasicKind::kComplex;
    case Kind::kString:
      return BasicKind::kString;
    default:
      return BasicKind::kInvalid;
  }
}

constexpr std::string_view kBadComparisonType = "invalid type for comparison";
constexpr std::string_view kBadComparison = "incompatible types for comparison";
constexpr std::string_view kNoComparison = "missing argument for comparison";

// a < b for basic values.
FuncResult Less(Value a, Value b) {
  a = a.Concrete();
  b = b.Concrete();
  BasicKind k1 = Basic(a);
  if (k1 == BasicKind::kInvalid) return Fail(std::string(kBadComparisonType));
  BasicKind k2 = Basic(b);
  if (k2 == BasicKind::kInvalid) return Fail(std::string(kBadComparisonType));
  bool truth = false;
  if (k1 != k2) {
    // Signed and unsigned integers compare by value.
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      truth = a.i < 0 || a.i < b.i;
    } else if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      truth = b.i >= 0 && a.i < b.i;
    } else {
      return Fail(std::string(kBadComparison));
    }
  } else {
    switch (k1) {
      case BasicKind::kBool:
      case BasicKind::kComplex:
        return Fail(std::string(kBadComparisonType));
      case BasicKind::kFloat:
        truth = a.f < b.f;
        break;
      case BasicKind::kInt:
      case BasicKind::kUint:
        truth = a.i < b.i;
        break;
      case BasicKind::kString:
        truth = a.s < b.s;  // byte-wise, as Go compares strings
        break;
      default:
        break;
    }
  }
  return Ok(Value::Bool(truth));
}

// The html function also writes NUL as U+FFFD.
void HtmlEscapeTo(std::string& out, std::string_view s) {
  for (size_t nul; (nul = s.find('\0')) != std::string_view::npos; s.remove_prefix(nul + 1)) {
    base::AppendHtmlEscaped(out, s.substr(0, nul));
    out += "\xEF\xBF\xBD";
  }
  base::AppendHtmlEscaped(out, s);
}

void JsEscapeTo(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    unicode::Decoded d = unicode::Decode(s.substr(i));
    if (unicode::IsPrint(static_cast<int32_t>(d.rune))) {
      out.append(s, i, d.width);  // an invalid byte decodes as U+FFFD and passes through
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(d.rune));
      out += buf;
    }
    i += d.width;
  }
}

void QueryEscapeTo(std::string& out, std::string_view s) {
  base::AppendPercentEncoded(out, s, {}, /*blank_as_plus=*/true);
}

// The text the escapers work on: a lone string as is, otherwise the operands printed as print
// does, with nil shown as "<no value>".
std::optional<std::string> EvalArgs(std::span<const Value> args, const PrintOptions& opts) {
  if (args.size() == 1 && args[0].kind == Kind::kString) return std::string(args[0].s);
  std::vector<Value> v(args.begin(), args.end());
  for (Value& a : v) {
    if (a.kind == Kind::kInvalid || a.kind == Kind::kNil) a = Value::StringView("<no value>");
  }
  std::string out;
  if (!Sprint(out, v, opts)) return std::nullopt;
  return out;
}

// Applies an escaper to the printed operands, within the size limit.
template <class Escape>
std::optional<std::string> Escaped(std::span<const Value> args, const PrintOptions& opts,
                                   Escape escape) {
  std::optional<std::string> s = EvalArgs(args, opts);
  if (!s) return std::nullopt;
  std::string out;
  escape(out, *s);
  if (out.size() > opts.limit) return std::nullopt;
  return out;
}

}  // namespace

bool IsTrue(const Value& v) {
  switch (v.kind) {
    case Kind::kInvalid:
      return false;
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return v.b;
    case Kind::kInt:
    case Kind::kUint8:
      return v.i != 0;
    case Kind::kFloat:
      return v.f != 0;
    case Kind::kComplex:
      return v.f != 0 || v.im != 0;
    case Kind::kString:
      return !v.s.empty();
    case Kind::kList:
      return v.len > 0;
    case Kind::kMap:
      return !v.map->empty();
  }
  return false;
}

FuncResult FuncIndex(const Value& item0, std::span<const Value> indexes) {
  Value item = item0.Concrete();
  if (!item.valid()) return Fail("index of untyped nil");
  for (const Value& index0 : indexes) {
    Value index = index0.Concrete();
    if (item.iface) {
      if (item.is_nil_iface()) return Fail("index of nil pointer");
      item = item.Concrete();
    }
    switch (item.kind) {
      case Kind::kList:
      case Kind::kString: {
        size_t len = item.kind == Kind::kList ? item.len : item.s.size();
        int64_t x;
        std::string err;
        if (!IndexArg(index, len, &x, &err)) return Fail(err);
        if (static_cast<size_t>(x) == len) {
          // Go's reflect panics on an index equal to the length; index reports the panic.
          return Fail(item.kind == Kind::kList ? "reflect: slice index out of range"
                                               : "reflect: string index out of range");
        }
        if (item.kind == Kind::kList) {
          item = Value::FromJson(item.elems[x]);
        } else {
          item = Value::Uint8(static_cast<uint8_t>(item.s[static_cast<size_t>(x)]));
        }
        break;
      }
      case Kind::kMap: {
        if (!index.valid()) return Fail("value is nil; should be of type string");
        if (index.kind != Kind::kString) {
          return Fail("value has type " + std::string(TypeName(index)) + "; should be string");
        }
        const json::Value* found = item.map->Find(index.s);
        item = found != nullptr ? Value::FromJson(*found) : Value::NilInterface();
        break;
      }
      default:
        return Fail("can't index item of type " + std::string(TypeName(item)));
    }
  }
  return Ok(item);
}

FuncResult FuncSlice(const Value& item0, std::span<const Value> indexes) {
  Value item = item0.Concrete();
  if (!item.valid()) return Fail("slice of untyped nil");
  if (indexes.size() > 3) return Fail("too many slice indexes: " + std::to_string(indexes.size()));
  size_t cap;
  size_t len;
  switch (item.kind) {
    case Kind::kString:
      if (indexes.size() == 3) return Fail("cannot 3-index slice a string");
      cap = len = item.s.size();
      break;
    case Kind::kList:
      cap = item.cap;
      len = item.len;
      break;
    default:
      return Fail("can't slice item of type " + std::string(TypeName(item)));
  }
  int64_t idx[3] = {0, static_cast<int64_t>(len), 0};
  for (size_t i = 0; i < indexes.size(); ++i) {
    std::string err;
    if (!IndexArg(indexes[i], cap, &idx[i], &err)) return Fail(err);
  }
  if (idx[0] > idx[1]) {
    return Fail("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
  }
  if (indexes.size() < 3) {
    if (item.kind == Kind::kString) {
      Value out = item;
      out.s = item.s.substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0]));
      return Ok(out);
    }
    return Ok(Value::List(item.elems + idx[0], static_cast<size_t>(idx[1] - idx[0]),
                          item.cap - static_cast<size_t>(idx[0])));
  }
  if (idx[1] > idx[2]) {
    return Fail("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
  }
  return Ok(Value::List(item.elems + idx[0], static_cast<size_t>(idx[1] - idx[0]),
                        static_cast<size_t>(idx[2] - idx[0])));
}

FuncResult FuncLen(const Value& item0) {
  if (item0.is_nil_iface()) return Fail("len of nil pointer");
  Value item = item0.Concrete();
  switch (item.kind) {
    case Kind::kInvalid:
      // Go asks the zero reflect.Value for its type, which panics; the panic is the error.
      return Fail("reflect: call of reflect.Value.Type on zero Value");
    case Kind::kList:
      return Ok(Value::Int(static_cast<int64_t>(item.len)));
    case Kind::kMap:
      return Ok(Value::Int(static_cast<int64_t>(item.map->size())));
    case Kind::kString:
      return Ok(Value::Int(static_cast<int64_t>(item.s.size())));
    default:
      return Fail("len of type " + std::string(TypeName(item)));
  }
}

FuncResult FuncCall(const Value& fn0) {
  Value fn = fn0.Concrete();
  if (!fn.valid()) return Fail("call of nil");
  // Template data never holds functions.
  return Fail("non-function of type " + std::string(TypeName(fn)));
}

FuncResult FuncEq(const Value& arg1_0, std::span<const Value> rest) {
  Value arg1 = arg1_0.Concrete();
  if (rest.empty()) return Fail(std::string(kNoComparison));
  BasicKind k1 = Basic(arg1);
  for (const Value& arg0 : rest) {
    Value arg = arg0.Concrete();
    BasicKind k2 = Basic(arg);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
        truth = arg1.i >= 0 && arg1.i == arg.i;
      } else if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
        truth = arg.i >= 0 && arg1.i == arg.i;
      } else if (arg1.valid() && arg.valid()) {
        return Fail(std::string(kBadComparison));
      }
    } else {
      switch (k1) {
        case BasicKind::kBool:
          truth = arg1.b == arg.b;
          break;
        case BasicKind::kComplex:
          truth = arg1.f == arg.f && arg1.im == arg.im;
          break;
        case BasicKind::kFloat:
          truth = arg1.f == arg.f;
          break;
        case BasicKind::kInt:
        case BasicKind::kUint:
          truth = arg1.i == arg.i;
          break;
        case BasicKind::kString:
          truth = arg1.s == arg.s;
          break;
        case BasicKind::kInvalid: {
          // Lists, maps and nil: only nil compares.
          bool kinds_match = arg1.kind == arg.kind || !arg1.valid() || !arg.valid();
          if (!kinds_match) {
            return Fail(Printf("non-comparable types %s: %v, %s: %v",
                               {arg1, Value::StringView(DynamicTypeName(arg1)),
                                Value::StringView(DynamicTypeName(arg)), arg}));
          }
          if (!arg1.valid() || !arg.valid()) {
            truth = !arg1.valid() && !arg.valid();
          } else {
            return Fail(Printf("non-comparable type %s: %v",
                               {arg, Value::StringView(DynamicTypeName(arg))}));
          }
          break;
        }
      }
    }
    if (truth) return Ok(Value::Bool(true));
  }
  return Ok(Value::Bool(false));
}

FuncResult FuncNe(const Value& a, const Value& b) {
  FuncResult r = FuncEq(a, std::span<const Value>(&b, 1));
  if (!r.ok()) return r;
  return Ok(Value::Bool(!r.value.b));
}

FuncResult FuncLt(const Value& a, const Value& b) { return Less(a, b); }

FuncResult FuncLe(const Value& a, const Value& b) {
  FuncResult r = Less(a, b);
  if (!r.ok() || r.value.b) return r;
  return FuncEq(a, std::span<const Value>(&b, 1));
}

FuncResult FuncGt(const Value& a, const Value& b) {
  FuncResult r = FuncLe(a, b);
  if (!r.ok()) return r;
  return Ok(Value::Bool(!r.value.b));
}

FuncResult FuncGe(const Value& a, const Value& b) {
  FuncResult r = Less(a, b);
  if (!r.ok()) return r;
  return Ok(Value::Bool(!r.value.b));
}

std::optional<std::string> HtmlEscaper(std::span<const Value> args, const PrintOptions& opts) {
  return Escaped(args, opts, HtmlEscapeTo);
}

std::optional<std::string> JsEscaper(std::span<const Value> args, const PrintOptions& opts) {
  return Escaped(args, opts, JsEscapeTo);
}

std::optional<std::string> UrlQueryEscaper(std::span<const Value> args, const PrintOptions& opts) {
  return Escaped(args, opts, QueryEscapeTo);
}

}  // namespace tmpl

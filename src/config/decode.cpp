// Decoding the typed tree into Config: case-insensitive keys, unknown keys ignored, and the
// lenient conversions of the configuration's original decoder (booleans and integer texts
// into integers; numbers and booleans into texts).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/gotype.h"
#include "config/internal.h"

namespace config::internal {
namespace {

using Kind = Node::Kind;

// Type names as the decoder's messages give them.
std::string_view TypeName(const Node& n) {
  using base::GoType;
  switch (n.kind) {
    case Kind::kNull:
      return "nil";
    case Kind::kBool:
      return GoTypeName(GoType::kBool);
    case Kind::kInt:
      return GoTypeName(GoType::kInt);
    case Kind::kUint:
      return GoTypeName(GoType::kUint64);
    case Kind::kFloat:
      return GoTypeName(GoType::kFloat64);
    case Kind::kString:
      return GoTypeName(GoType::kString);
    case Kind::kList:
      return GoTypeName(GoType::kList);
    case Kind::kMap:
      return GoTypeName(GoType::kMap);
  }
  return "?";
}

std::string_view KindName(const Node& n) {
  switch (n.kind) {
    case Kind::kList:
      return "slice";
    case Kind::kMap:
      return "map";
    default:
      return TypeName(n);
  }
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void PrintValue(std::string& out, const Node& n) {
  switch (n.kind) {
    case Kind::kNull:
      out += "<nil>";
      return;
    case Kind::kBool:
      out += n.b ? "true" : "false";
      return;
    case Kind::kInt:
      out += std::to_string(n.i);
      return;
    case Kind::kUint:
      out += std::to_string(n.u);
      return;
    case Kind::kFloat: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, n.f);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::kString:
      out += n.s;
      return;
    case Kind::kList:
      out += '[';
      for (size_t i = 0; i < n.list.size(); ++i) {
        if (i > 0) out += ' ';
        PrintValue(out, n.list[i]);
      }
      out += ']';
      return;
    case Kind::kMap:
      out += "map[";
      for (size_t i = 0; i < n.map.size(); ++i) {
        if (i > 0) out += ' ';
        out += n.map[i].first;
        out += ':';
        PrintValue(out, n.map[i].second);
      }
      out += ']';
      return;
  }
}

// A secret's value never appears in an error: it shows as ******** whatever its form.
std::string Unconvertible(const std::string& name, const char* want, const Node& n,
                          bool secret = false) {
  std::string value = "********";
  if (!secret) {
    value.clear();
    PrintValue(value, n);
  }
  return "'" + name + "' expected type '" + want + "', got unconvertible type '" +
         std::string(TypeName(n)) + "', value: '" + value + "'";
}

// A null value leaves the field as it was.
void DecodeInt(const std::string& name, const Node& n, int64_t& out,
               std::vector<std::string>& errors) {
  switch (n.kind) {
    case Kind::kNull:
      return;
    case Kind::kInt:
      out = n.i;
      return;
    case Kind::kBool:
      out = n.b ? 1 : 0;
      return;
    case Kind::kUint:
      errors.push_back("cannot parse '" + name + "' as int: value " + std::to_string(n.u) +
                       " out of range");
      return;
    case Kind::kFloat:
      // Only a float that is exactly an integer in range (1e3, 08) is taken; 1.5 would lose
      // its fraction without anybody noticing.
      if (std::isfinite(n.f) && std::trunc(n.f) == n.f && n.f >= -0x1p63 && n.f < 0x1p63) {
        out = static_cast<int64_t>(n.f);
      } else {
        errors.push_back(Unconvertible(name, "int64", n));
      }
      return;
    case Kind::kString: {
      auto v = ParseIntLiteral(n.s.empty() ? std::string_view("0") : std::string_view(n.s));
      if (v) {
        out = *v;
      } else {
        errors.push_back("cannot parse '" + name + "' as int: " + v.error().message);
      }
      return;
    }
    case Kind::kList:
    case Kind::kMap:
      errors.push_back(Unconvertible(name, "int64", n));
      return;
  }
}

void DecodeString(const std::string& name, const Node& n, std::string& out,
                  std::vector<std::string>& errors, bool secret) {
  switch (n.kind) {
    case Kind::kNull:
      return;
    case Kind::kString:
      out = n.s;
      return;
    case Kind::kBool:
      out = n.b ? "1" : "0";
      return;
    case Kind::kInt:
      out = std::to_string(n.i);
      return;
    case Kind::kUint:
      out = std::to_string(n.u);
      return;
    case Kind::kFloat:
      out = FormatFloat(n.f);
      return;
    case Kind::kList:
    case Kind::kMap:
      errors.push_back(Unconvertible(name, "string", n, secret));
      return;
  }
}

// Booleans as the original decoder took them: YAML booleans, integers (non-zero is true) and
// the texts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False ("" is false).
void DecodeBool(const std::string& name, const Node& n, bool& out,
                std::vector<std::string>& errors) {
  switch (n.kind) {
    case Kind::kNull:
      return;
    case Kind::kBool:
      out = n.b;
      return;
    case Kind::kInt:
      out = n.i != 0;
      return;
    case Kind::kUint:
      out = true;
      return;
    case Kind::kString: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
      if (std::find(std::begin(kTrue), std::end(kTrue), n.s) != std::end(kTrue)) {
        out = true;
      } else if (std::find(std::begin(kFalse), std::end(kFalse), n.s) != std::end(kFalse)) {
        out = false;
      } else {
        errors.push_back("cannot parse '" + name + "' as bool: strconv.ParseBool: parsing \"" +
                         n.s + "\": invalid syntax");
      }
      return;
    }
    case Kind::kFloat:
    case Kind::kList:
    case Kind::kMap:
      errors.push_back(Unconvertible(name, "bool", n));
      return;
  }
}

// Only text fields and lists of texts hold secrets (secret is ignored by the others).
void DecodeField(const std::string& name, const Node& n, int64_t& out,
                 std::vector<std::string>& errors, bool) {
  DecodeInt(name, n, out, errors);
}
void DecodeField(const std::string& name, const Node& n, std::string& out,
                 std::vector<std::string>& errors, bool secret) {
  DecodeString(name, n, out, errors, secret);
}
void DecodeField(const std::string& name, const Node& n, bool& out,
                 std::vector<std::string>& errors, bool) {
  DecodeBool(name, n, out, errors);
}
// A list of texts takes a YAML list of scalars, or one text of comma-separated items (what an
// environment override gives); blanks around items are dropped, empty items left out.
void DecodeField(const std::string& name, const Node& n, std::vector<std::string>& out,
                 std::vector<std::string>& errors, bool secret) {
  auto add = [&out](std::string_view item) {
    size_t b = item.find_first_not_of(" \t");
    if (b == std::string_view::npos) return;
    size_t e = item.find_last_not_of(" \t");
    out.emplace_back(item.substr(b, e - b + 1));
  };
  switch (n.kind) {
    case Kind::kNull:
      return;
    case Kind::kList:
      out.clear();
      for (size_t i = 0; i < n.list.size(); ++i) {
        std::string item;
        DecodeString(name + "[" + std::to_string(i) + "]", n.list[i], item, errors, secret);
        add(item);
      }
      return;
    case Kind::kMap:
      errors.push_back(Unconvertible(name, "[]string", n, secret));
      return;
    default: {
      std::string text;
      DecodeString(name, n, text, errors, secret);
      out.clear();
      for (size_t i = 0; i <= text.size();) {
        size_t comma = std::min(text.find(',', i), text.size());
        add(std::string_view(text).substr(i, comma - i));
        i = comma + 1;
      }
      return;
    }
  }
}

// A duration takes a duration text ("1s", "5m") or an integer count of seconds.
void DecodeField(const std::string& name, const Node& n, std::chrono::milliseconds& out,
                 std::vector<std::string>& errors, bool) {
  if (n.kind == Kind::kString) {
    auto d = ParseDuration(n.s);
    if (d) {
      out = *d;
    } else {
      errors.push_back("cannot parse '" + name + "' as duration: " + d.error().message);
    }
    return;
  }
  if (n.kind == Kind::kNull) return;
  int64_t seconds = 0;
  size_t before = errors.size();
  DecodeInt(name, n, seconds, errors);
  if (errors.size() == before) out = std::chrono::seconds(seconds);
}

// A setting with a fixed set of values; empty leaves the default behaviour.
void CheckChoice(const std::string& name, const std::string& value,
                 std::span<const std::string_view> choices, std::vector<std::string>& errors) {
  if (value.empty() || std::find(choices.begin(), choices.end(), value) != choices.end()) return;
  std::string want;
  for (std::string_view c : choices) want += (want.empty() ? "" : ", ") + std::string(c);
  errors.push_back("'" + name + "' must be one of " + want + ", got '" + value + "'");
}

// A map of rates, one per key ("delivery.rate_limits.dingtalk: 20/1m"); a number stands for
// itself ("0" is no limit).
void DecodeField(const std::string& name, const Node& n, std::map<std::string, SendRate>& out,
                 std::vector<std::string>& errors, bool) {
  if (n.kind == Kind::kNull || (n.kind == Kind::kList && n.list.empty())) return;
  if (n.kind != Kind::kMap) {
    errors.push_back("'" + name + "' expected a map, got '" + std::string(KindName(n)) + "'");
    return;
  }
  for (const auto& [key, value] : n.map) {
    const std::string entry = name + "." + key;
    std::string text;
    size_t before = errors.size();
    DecodeString(entry, value, text, errors, false);
    if (errors.size() != before) continue;
    auto rate = ParseSendRate(text);
    if (!rate) {
      errors.push_back("cannot parse '" + entry + "' as rate: " + rate.error().message);
      continue;
    }
    out[key] = *rate;
  }
}

}  // namespace

base::Status Decode(const Node& root, Config& out) {
  std::vector<std::string> errors;
  ForEachSection(out, [&](const char* section, auto& record, const auto& fields) {
    const Node* n = root.Find(section);
    if (n == nullptr || n->kind == Kind::kNull) return;
    // An empty list stands for an empty mapping.
    if (n->kind == Kind::kList && n->list.empty()) return;
    if (n->kind != Kind::kMap) {
      errors.push_back(std::string("'") + section + "' expected a map, got '" +
                       std::string(KindName(*n)) + "'");
      return;
    }
    for (const auto& f : fields) {
      const Node* v = n->Find(f.key);
      if (v == nullptr) continue;
      std::string name = std::string(section) + "." + f.key;
      std::visit([&](auto member) { DecodeField(name, *v, record.*member, errors, f.secret); },
                 f.member);
      if (!f.choices.empty()) {
        using S = std::remove_cvref_t<decltype(record)>;
        CheckChoice(name, record.*std::get<std::string S::*>(f.member), f.choices, errors);
      }
    }
  });
  if (errors.empty()) return {};
  std::sort(errors.begin(), errors.end());
  std::string msg = std::to_string(errors.size()) + " error(s) decoding:\n";
  for (const auto& e : errors) msg += "\n* " + e;
  return base::Fail(std::move(msg));
}

}  // namespace config::internal

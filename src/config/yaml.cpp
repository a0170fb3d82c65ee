// YAML text to a Node tree, typing plain scalars the way the configuration's YAML readers
// have always done (YAML 1.2 core schema, plus Go-style integer literals).
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "config/internal.h"

namespace config::internal {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  } else {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// A float text that LooksLikeFloat accepted; false when it overflows the double range (such a
// scalar stays a string).
bool ParseFloat(const std::string& s, double& out) {
  errno = 0;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  return !(errno == ERANGE && std::isinf(out));
}

Node Scalar(Node::Kind kind, std::string text) {
  Node n;
  n.kind = kind;
  n.s = std::move(text);
  return n;
}

Node ResolvePlain(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Scalar(Node::Kind::kNull, text);
  }
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    Node n = Scalar(Node::Kind::kBool, text);
    n.b = Lower(text[0]) == 't';
    return n;
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::string_view t = text;
  bool neg = false;
  if (t.size() > 1 && (t[0] == '+' || t[0] == '-') && t[1] == '.') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    Node n = Scalar(Node::Kind::kFloat, text);
    n.f = neg ? -kInf : kInf;
    return n;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    Node n = Scalar(Node::Kind::kFloat, text);
    n.f = std::numeric_limits<double>::quiet_NaN();
    return n;
  }
  char first = text[0];
  if (IsDigit(first) || first == '+' || first == '-') {
    std::string plain;
    for (char c : text) {
      if (c != '_') plain += c;
    }
    if (auto i = ParseIntLiteral(plain)) {
      Node n = Scalar(Node::Kind::kInt, text);
      n.i = *i;
      return n;
    }
    if (auto u = ParseUintLiteral(plain)) {
      Node n = Scalar(Node::Kind::kUint, text);
      n.u = *u;
      return n;
    }
    double f;
    if (LooksLikeFloat(plain) && ParseFloat(plain, f)) {
      Node n = Scalar(Node::Kind::kFloat, text);
      n.f = f;
      return n;
    }
  } else if (first == '.') {
    double f;
    if (LooksLikeFloat(text) && ParseFloat(text, f)) {
      Node n = Scalar(Node::Kind::kFloat, text);
      n.f = f;
      return n;
    }
  }
  return Scalar(Node::Kind::kString, text);
}

std::string LinePrefix(const YAML::Mark& mark) {
  return "yaml: line " + std::to_string(mark.line + 1) + ": ";
}

// A configuration is a few levels deep; an alias inside the node it names makes the tree
// endless, which is refused at this depth instead of recursing without end.
constexpr int kMaxDepth = 100;

base::Result<Node> Convert(const YAML::Node& y, int depth);

// Merges the entries of a "<<" value (a mapping or a list of mappings) into out, keeping
// entries that are already there.
base::Status MergeInto(Node& out, const Node& merged, const YAML::Mark& mark) {
  auto merge_one = [&](const Node& m) -> base::Status {
    if (m.kind != Node::Kind::kMap) {
      return base::Fail(LinePrefix(mark) +
                        "map merge requires map or sequence of maps as the value");
    }
    for (const auto& [k, v] : m.map) {
      if (out.Find(k) == nullptr) out.map.emplace_back(k, v);
    }
    return {};
  };
  if (merged.kind == Node::Kind::kList) {
    for (const Node& m : merged.list) {
      if (auto st = merge_one(m); !st) return st;
    }
    return {};
  }
  return merge_one(merged);
}

base::Result<Node> ConvertMap(const YAML::Node& y, int depth) {
  if (depth > kMaxDepth) {
    return base::Fail(LinePrefix(y.Mark()) + "nesting too deep (an alias inside its own anchor?)");
  }
  Node out;
  out.kind = Node::Kind::kMap;
  std::vector<std::pair<std::string, int>> seen;  // exact key text and its line
  std::vector<std::pair<Node, YAML::Mark>> merges;
  for (auto it = y.begin(); it != y.end(); ++it) {
    const YAML::Node key = it->first;  // a copy: the iterator hands out a temporary
    std::string text;
    if (key.IsScalar()) {
      text = key.Scalar();
    } else if (!key.IsNull()) {
      return base::Fail(LinePrefix(key.Mark()) + "invalid map key");
    }
    int line = key.Mark().line + 1;
    for (const auto& [k, l] : seen) {
      if (k == text) {
        // Below a setting's key the keys are part of its value, which may be a secret.
        std::string shown = depth < 2 ? " \"" + text + "\"" : "";
        return base::Fail(LinePrefix(key.Mark()) + "mapping key" + shown +
                          " already defined at line " + std::to_string(l));
      }
    }
    seen.emplace_back(text, line);
    auto value = Convert(it->second, depth + 1);
    if (!value) return value;
    if (text == "<<" && key.Tag() == "?") {
      merges.emplace_back(std::move(*value), key.Mark());
      continue;
    }
    std::string lower = LowerASCII(text);
    if (Node* existing = out.Find(lower)) {
      *existing = std::move(*value);
    } else {
      out.map.emplace_back(std::move(lower), std::move(*value));
    }
  }
  for (const auto& [m, mark] : merges) {
    if (auto st = MergeInto(out, m, mark); !st) return std::unexpected(st.error());
  }
  return out;
}

base::Result<Node> Convert(const YAML::Node& y, int depth) {
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Node{};
    case YAML::NodeType::Scalar: {
      const std::string& tag = y.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Node::String(y.Scalar());
      return ResolvePlain(y.Scalar());
    }
    case YAML::NodeType::Sequence: {
      Node out;
      out.kind = Node::Kind::kList;
      for (const auto& e : y) {
        if (depth > kMaxDepth) {
          return base::Fail(LinePrefix(y.Mark()) +
                            "nesting too deep (an alias inside its own anchor?)");
        }
        auto v = Convert(e, depth + 1);
        if (!v) return v;
        out.list.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map:
      return ConvertMap(y, depth);
  }
  return Node{};
}

}  // namespace

Node* Node::Find(std::string_view key) {
  for (auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Node* Node::Find(std::string_view key) const {
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

base::Result<Node> ParseYAML(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Fail(LinePrefix(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
  if (doc.IsNull() || !doc.IsDefined()) {
    Node empty;
    empty.kind = Node::Kind::kMap;
    return empty;
  }
  if (!doc.IsMap()) {
    return base::Fail(LinePrefix(doc.Mark()) + "the top level of the document is not a mapping");
  }
  try {
    return ConvertMap(doc, 0);
  } catch (const YAML::Exception& e) {
    return base::Fail(LinePrefix(e.mark) + e.msg);
  }
}

}  // namespace config::internal

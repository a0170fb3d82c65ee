// Environment overrides and ${NAME} / ${NAME:-default} expansion of configuration values.
#include <cstdlib>
#include <string>

#include "config/internal.h"

namespace config::internal {
namespace {

bool IsSpecial(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The reference at the start of s (the text after a '$'): its name and how many characters
// it spans. An empty name with a non-zero width is bad syntax whose characters are dropped;
// an empty name with width 0 means the '$' is not a reference.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" never closed
  }
  if (IsSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

std::string EnvName(std::string_view key) {
  std::string name = "NOTIFY_";
  for (char c : key) {
    if (c == '.') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  return name;
}

void ApplyTo(Node& node, const std::string& prefix,
             const std::function<std::optional<std::string>(std::string_view)>& env,
             const std::function<std::string(std::string_view)>& lookup) {
  for (auto& [k, v] : node.map) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (v.kind == Node::Kind::kMap) {
      ApplyTo(v, key, env, lookup);
      continue;
    }
    // A set but empty variable does not override.
    if (auto value = env(EnvName(key)); value && !value->empty()) v = Node::String(*value);
    // Only texts can hold "${"; numbers, booleans, null and lists are never expanded.
    if (v.kind == Node::Kind::kString && v.s.find("${") != std::string::npos) {
      v = Node::String(Expand(v.s, lookup));
    }
  }
}

}  // namespace

std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& lookup) {
  std::string out;
  size_t copied = 0;  // s[copied, j) is still to be copied
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(copied, j - copied));
    auto [name, width] = ShellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // Bad syntax: drop it.
    } else if (name.empty()) {
      out += '$';
    } else {
      out += lookup(name);
    }
    j += width;
    copied = j + 1;
  }
  out.append(s.substr(std::min(copied, s.size())));
  return out;
}

std::optional<std::string> GetEnv(std::string_view name) {
  // getenv would match "A=B" against the entry "A=B=C"; such names are never set.
  if (name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string LookupEnv(std::string_view inner) {
  if (size_t sep = inner.find(":-"); sep != std::string_view::npos) {
    // A variable set to "" still wins over the default.
    if (auto v = GetEnv(inner.substr(0, sep))) return *v;
    return std::string(inner.substr(sep + 2));
  }
  return GetEnv(inner).value_or("");
}

void ApplyEnvironment(Node& root,
                      const std::function<std::optional<std::string>(std::string_view)>& env,
                      const std::function<std::string(std::string_view)>& lookup) {
  ApplyTo(root, "", env, lookup);
}

}  // namespace config::internal

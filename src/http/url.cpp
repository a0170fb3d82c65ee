// Request-target and query decoding, path clean-up and escaping. The rules follow the URL
// handling of the platform the service was first written on, so that clients see the same
// decoding, redirect targets and skipped query pairs.
#include <cctype>

#include "base/escape.h"
#include "http/internal.h"

namespace http::detail {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 3;
    } else {
      out.push_back(plus_is_space && c == '+' ? ' ' : c);
      ++i;
    }
  }
  return out;
}

// Length of a leading "scheme:" (without the colon), 0 when there is none.
size_t SchemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    return c == ':' && i > 0 ? i : 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

bool ParseTarget(std::string_view target, std::string* path, std::string* raw_query) {
  path->clear();
  raw_query->clear();
  if (target == "*") {
    path->push_back('*');
    return true;
  }
  std::string_view rest = target;
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    *raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (size_t n = SchemeLength(rest); n > 0) {
    rest.remove_prefix(n + 1);
    if (rest.substr(0, 2) != "//") return false;  // opaque URIs name no path
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.empty() || rest[0] != '/') {
    return false;
  }
  auto decoded = UnescapePath(rest);
  if (!decoded) return false;
  *path = std::move(*decoded);
  return true;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    auto it = out.find(*key);
    if (it == out.end()) it = out.emplace(std::move(*key), std::vector<std::string>{}).first;
    it->second.push_back(std::move(*value));
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPaths(std::string_view absolute, std::string_view relative) {
  if (relative.empty()) return std::string(absolute);
  std::string joined;
  if (absolute.empty()) {
    joined = CleanPath(relative);
  } else {
    std::string both(absolute);
    both.push_back('/');
    both.append(relative);
    joined = CleanPath(both);
  }
  if (relative.back() == '/' && joined.back() != '/') joined.push_back('/');
  return joined;
}

std::string EscapePath(std::string_view p) { return base::PercentEncode(p, "$&+,/:;=@"); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace http::detail

#include "base/strconv.h"

#include <limits>

namespace base {
namespace {

char Lower(char c) { return static_cast<char>(c | 0x20); }

}  // namespace

bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

IntLiteral ParseUintLiteral(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return {0, NumError::kSyntax};
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return {0, NumError::kSyntax};
    }
    if (d >= base) return {0, NumError::kSyntax};
    if (n >= cutoff) return {kMax, NumError::kRange};
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return {kMax, NumError::kRange};
    n = n1;
  }
  if (underscores && !UnderscoresOK(s0)) return {0, NumError::kSyntax};
  return {n, NumError::kNone};
}

IntLiteral ParseIntLiteral(std::string_view s) {
  if (s.empty()) return {0, NumError::kSyntax};
  bool neg = false;
  std::string_view body = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    body.remove_prefix(1);
  }
  IntLiteral u = ParseUintLiteral(body);
  if (u.err == NumError::kSyntax) return {0, NumError::kSyntax};
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (u.err == NumError::kRange || (!neg && u.value >= kCutoff) || (neg && u.value > kCutoff)) {
    return {0, NumError::kRange};
  }
  return {neg ? uint64_t{0} - u.value : u.value, NumError::kNone};
}

}  // namespace base

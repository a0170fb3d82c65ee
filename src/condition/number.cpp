#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "condition/condition.h"

namespace condition {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalsFold(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

base::Result<double> syntaxError(std::string_view text) {
  return base::Fail("parse number \"" + std::string(text) + "\": invalid syntax");
}

}  // namespace

base::Result<double> parseFloat(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  const std::string_view rest = text.substr(i);
  if (equalsFold(rest, "inf") || equalsFold(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (i == 0 && equalsFold(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Mantissa: digits with an optional point, at least one digit. Track the decimal exponent of
  // the first significant digit to tell an overflow from an underflow later.
  const size_t n = text.size();
  size_t digits = 0;
  long long lead = 0;  // exponent of the first non-zero digit, before the written exponent
  bool seen_nonzero = false;
  long long int_digits = 0;
  while (i < n && isDigit(text[i])) {
    if (text[i] != '0' && !seen_nonzero) seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
    ++digits;
    ++i;
  }
  if (seen_nonzero) lead = int_digits - 1;
  if (i < n && text[i] == '.') {
    ++i;
    long long pos = 0;
    while (i < n && isDigit(text[i])) {
      ++pos;
      if (text[i] != '0' && !seen_nonzero) {
        seen_nonzero = true;
        lead = -pos;
      }
      ++digits;
      ++i;
    }
  }
  if (digits == 0) return syntaxError(text);

  long long exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    if (i >= n || !isDigit(text[i])) return syntaxError(text);
    while (i < n && isDigit(text[i])) {
      if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return syntaxError(text);

  // from_chars reads the same grammar except a leading '+'.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  double value = 0;
  auto [ptr, ec] = std::from_chars(first, text.data() + n, value);
  if (ec == std::errc::result_out_of_range) {
    if (lead + exponent >= 0) {
      return base::Fail("parse number \"" + std::string(text) + "\": value out of range");
    }
    return negative ? -0.0 : 0.0;  // below the smallest double
  }
  if (ec != std::errc() || ptr != text.data() + n) return syntaxError(text);
  return value;
}

}  // namespace condition

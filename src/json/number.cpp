// Shortest round-trip formatting of doubles in the two layouts the service shows: the JSON
// encoder's and the general "%v" printing of conditions and templates.
#include <charconv>
#include <cmath>

#include "json/internal.h"
#include "json/json.h"

namespace json {
namespace {

// The shortest digits that read back as d: value = 0.d1d2...dn x 10^point.
struct Digits {
  char d[24];
  int n = 0;
  int point = 0;
  bool neg = false;
};

Digits Shortest(double v) {
  Digits r;
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    r.neg = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') r.d[r.n++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  r.point = exp + 1;
  return r;
}

// %e layout: d[.ddd]e±XX with at least two exponent digits.
void AppendE(std::string& out, const Digits& g) {
  if (g.neg) out.push_back('-');
  out.push_back(g.d[0]);
  if (g.n > 1) {
    out.push_back('.');
    out.append(g.d + 1, g.n - 1);
  }
  int exp = g.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, r.ptr);
}

// %f layout with exactly the digits needed.
void AppendF(std::string& out, const Digits& g) {
  if (g.neg) out.push_back('-');
  if (g.point > 0) {
    for (int i = 0; i < g.point; ++i) out.push_back(i < g.n ? g.d[i] : '0');
  } else {
    out.push_back('0');
  }
  if (g.n > g.point) {
    out.push_back('.');
    for (int i = g.point; i < g.n; ++i) out.push_back(i < 0 ? '0' : g.d[i]);
  }
}

}  // namespace

namespace internal {

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no spelling for these; nothing decoded carries them
    out.append("null");
    return;
  }
  const double a = std::fabs(d);
  const Digits g = Shortest(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    const size_t start = out.size();
    AppendE(out, g);
    // The encoder writes e-7, not e-07.
    const size_t n = out.size() - start;
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' &&
        out[out.size() - 2] == '0') {
      out.erase(out.size() - 2, 1);
    }
  } else {
    AppendF(out, g);
  }
}

void AppendFloatV(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  const Digits g = Shortest(d);
  const int exp = g.point - 1;
  if (exp < -4 || exp >= 6) {
    AppendE(out, g);
  } else {
    AppendF(out, g);
  }
}

}  // namespace internal

std::string FormatNumber(double d) {
  std::string s;
  internal::AppendNumber(s, d);
  return s;
}

std::string FormatFloatV(double d) {
  std::string s;
  internal::AppendFloatV(s, d);
  return s;
}

}  // namespace json

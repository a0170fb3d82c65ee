/*
 * Implements Go-style string quoting and unquoting and float parsing and formatting. Quote and its
 * variants walk the text in QuoteWith and escape each rune through AppendEscapedRune; Unquote
 * either copies an escape-free literal directly or hands each character to UnquoteChar. ParseFloat
 * validates the text with FloatSyntaxOK, strips underscores, and converts with strtod_l in the
 * shared C locale from CLocale. AppendFloat splits the IEEE bits and sends 'b' and 'x' to FmtB and
 * FmtX and fixed-precision 'f' to std::to_chars. Every other case gets a Digits value from
 * DecimalDigits (with ShortDecimalDigits as a shortest-form fast path) and lays it out with FmtE
 * or FmtF.
 */
#include "tmpl/strconv.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tmpl/unicode.h"

namespace tmpl {

namespace {

// Hex digit tables shared by the rune escapes and the %x/%X float output.
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// ASCII-only lowercase, so syntax checks do not depend on the process locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Surrogate halves count as invalid even though they lie below kMaxRune.
bool ValidRune(char32_t r) { return r <= unicode::kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // The quote and the backslash are printable, so they must be caught before the printable test or
  // they would be copied bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    unicode::Append(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && unicode::IsPrint(static_cast<int32_t>(r))) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (unicode::IsPrint(static_cast<int32_t>(r))) {
    unicode::Append(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Control characters without a named escape, and DEL, take two hex digits, e.g. 0x01 becomes
  // "\x01".
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerHex[(r >> 4) & 0xF]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  // An invalid code point is written as the escaped replacement rune rather than its own value.
  if (!ValidRune(r)) r = unicode::kRuneError;
  // Runes in the Basic Multilingual Plane take four hex digits; larger ones take eight.
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

// ASCII bytes are taken as runes directly, and only bytes from 0x80 up go through the UTF-8
// decoder.
std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  // Two extra bytes are reserved for the quotes; escapes can still grow the string past this.
  out.reserve(s.size() + 2);
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    size_t width = 1;
    if (c >= 0x80) {
      unicode::Decoded d = unicode::Decode(s.substr(i));
      r = d.rune;
      width = d.width;
    }
    // A width-1 error rune means the byte was not valid UTF-8, so the raw byte is kept as \x, e.g.
    // a lone 0xFF becomes "\xff". A correctly encoded U+FFFD has width 3 and is not caught here.
    if (width == 1 && r == unicode::kRuneError) {
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
      ++i;
      continue;
    }
    AppendEscapedRune(out, r, quote, ascii_only);
    i += width;
  }
  out.push_back(quote);
  return out;
}

// The rune is replaced before escaping, so the result is always a quoted valid rune. The quote is
// ', so a double quote is left unescaped.
std::string QuoteRuneWith(char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = unicode::kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// For a non-hex character, returns false and leaves *v untouched.
bool Unhex(char c, uint32_t* v) {
  if (c >= '0' && c <= '9') {
    *v = static_cast<uint32_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    *v = static_cast<uint32_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    *v = static_cast<uint32_t>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

// The function-local static is created once, on first use, and shared by every ParseFloat call, so
// '.' is the decimal point whatever the process locale is.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Syntax check of a float literal as Go's readFloat does it; true when all of s is valid.
bool FloatSyntaxOK(std::string_view s, bool* hex_out) {
  size_t i = 0;
  bool underscores = false;
  if (i >= s.size()) return false;
  if (s[i] == '+' || s[i] == '-') ++i;
  bool hex = false;
  // The "0x" prefix counts only when at least one character follows it. For "0x" alone, the '0' is
  // read as a digit, 'x' stops the scan, and the check fails at the end.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool saw_dot = false;
  bool saw_digits = false;
  // The mantissa scan skips underscores. A second '.' stops the scan, which then fails at the
  // final length check.
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
      continue;
    }
    break;
  }
  // Text such as "." or "_" has no digits and is rejected.
  if (!saw_digits) return false;
  char exp_char = hex ? 'p' : 'e';
  // Exponent digits are decimal even after a hex mantissa. At least one digit must follow the
  // optional sign, and underscores are allowed after it.
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  // Underscore placement is judged by base::UnderscoresOK over the consumed part only.
  if (underscores && !base::UnderscoresOK(s.substr(0, i))) return false;
  *hex_out = hex;
  // Any trailing character, such as a second '.', makes the whole text invalid.
  return i == s.size();
}

// The value is 0.d × 10^dp. For example, d = "123" and dp = 2 means 12.3.
struct Digits {
  std::string d;  // significant digits, no leading zeros
  int dp = 0;     // decimal point position relative to d
};

// Every power from 10^0 to 10^22 is exactly representable as a double.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// 2^53; every integer below it is exact in a double.
constexpr double kTwo53 = 9007199254740992.0;

// The decimal g * 10^-k reads back as v (g < 2^53 and 10^k are exact, and IEEE division rounds
// correctly, just as reading the decimal does).
bool ReadsBackAs(double g, int k, double v) { return g / kExactPow10[k] == v; }

// Shortest digits of a positive finite v that is a short decimal (an integer below 2^53, or m *
// 10^-k with m < 2^53), without the general algorithm; false when v is not such a number or
// the checks below cannot prove the digits shortest.
bool ShortDecimalDigits(double v, Digits* out) {
  // Finds the smallest k for which v·10^k is an integer. For v = 0.25, k = 1 gives 2.5 and k = 2
  // gives 25. The product is rounded, which is why the read-back checks follow.
  int k = 0;
  double m = v;
  while (m != std::floor(m)) {
    // Past 22 decimals there is no exact power of ten, so the general path takes over.
    if (++k > 22) return false;
    m = v * kExactPow10[k];
    if (m >= kTwo53) return false;
  }
  // Covers k = 0, where v itself may be 2^53 or larger.
  if (m >= kTwo53) return false;
  if (k > 0) {
    // m * 10^-k is the shortest decimal that reads back as v when it does, its neighbours with
    // k decimals do not, and neither do the two nearest decimals with k - 1 decimals.
    double up = std::floor(m / 10);
    if (!ReadsBackAs(m, k, v) || m == up * 10 || ReadsBackAs(m - 1, k, v) ||
        ReadsBackAs(m + 1, k, v) || ReadsBackAs(up, k - 1, v) || ReadsBackAs(up + 1, k - 1, v)) {
      return false;
    }
  }
  // An integer below 2^53 is exact, and no decimal with fewer digits is within half a unit of
  // it: its digits without the trailing zeros are the shortest.
  char buf[24];
  // 24 bytes hold any integer below 2^53, which has at most 16 digits.
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(m));
  int n = static_cast<int>(r.ptr - buf);
  // dp counts the digits before the point. For v = 1200: k = 0 and n = 4, so dp = 4, and trimming
  // leaves d = "12", i.e. 0.12 × 10^4.
  out->dp = n - k;
  while (n > 1 && buf[n - 1] == '0') --n;
  out->d.assign(buf, static_cast<size_t>(n));
  return true;
}

// Correctly rounded significant digits of |v|: shortest when ndigits < 0.
Digits DecimalDigits(double v, int ndigits) {
  Digits out;
  v = std::fabs(v);
  // Zero yields empty digits; the formatters treat nd == 0 as zero.
  if (v == 0) return out;  // nd = 0, dp = 0
  // The fast path serves only the shortest form, because fixed precision needs rounding it does
  // not do.
  if (ndigits < 0 && ShortDecimalDigits(v, &out)) return out;
  // Scientific form "d.ddde[+-]xx"; the usual precisions fit on the stack.
  char small[64];
  std::vector<char> large;
  char* buf = small;
  size_t size = sizeof small;
  // Grows the buffer when ndigits, plus room for the point and exponent, would not fit in 64
  // bytes.
  if (ndigits >= 0 && static_cast<size_t>(ndigits) + 40 > size) {
    large.resize(static_cast<size_t>(ndigits) + 40);
    buf = large.data();
    size = large.size();
  }
  // Without a precision, to_chars gives the shortest round-trip digits; with precision ndigits -
  // 1, it gives ndigits correctly rounded significant digits.
  std::to_chars_result r =
      ndigits < 0 ? std::to_chars(buf, buf + size, v, std::chars_format::scientific)
                  : std::to_chars(buf, buf + size, v, std::chars_format::scientific, ndigits - 1);
  // Parses the scientific text back into digits and dp. "1.25e-03" gives d = "125", exp = -3 and
  // dp = -2, i.e. 0.00125. A form with no point, such as "1e+02", contributes only its first
  // digit.
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = text.find('e');
  out.d.reserve(e);
  out.d.push_back(text[0]);
  if (e > 2) out.d.append(text.substr(2, e - 2));  // the digits after the point
  int exp = 0;
  for (char c : text.substr(e + 2)) exp = exp * 10 + (c - '0');
  if (text[e + 1] == '-') exp = -exp;
  out.dp = exp + 1;
  return out;
}

// Used for %g, which drops trailing zeros. All-zero digits reset dp so the value reads as zero.
void TrimZeros(Digits& d) {
  while (!d.d.empty() && d.d.back() == '0') d.d.pop_back();
  if (d.d.empty()) d.dp = 0;
}

// Prints prec digits after the point, padding with zeros but never rounding; d must already hold
// the rounded digits. The exponent has at least two digits. For d = "125", dp = -2, prec = 2, the
// output is "1.25e-03".
void FmtE(std::string& out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out.push_back('-');
  int nd = static_cast<int>(d.d.size());
  out.push_back(nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  // A zero value prints exponent +00.
  int exp = nd == 0 ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + (exp / 10) % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

// The integer part is the first dp digits, padded with zeros, or "0" when dp ≤ 0. Fraction digit i
// is d[dp+i-1], or '0' outside d. For d = "125", dp = -2, prec = 5, the indices are -2..2 and the
// output is "0.00125".
void FmtF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) out.push_back('-');
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
}

// Prints the integer mantissa with the exponent lowered by 52, so 1.0 prints
// "4503599627370496p-52". A subnormal prints its bare fraction with p-1074.
void FmtB(std::string& out, bool neg, uint64_t mant, int exp) {
  if (neg) out.push_back('-');
  out += std::to_string(mant);
  out.push_back('p');
  exp -= 52;
  if (exp >= 0) out.push_back('+');
  out += std::to_string(exp);
}

void FmtX(std::string& out, int prec, char fmt, bool neg, uint64_t mant, int exp) {
  // Zero prints exponent +00 instead of the subnormal exponent.
  if (mant == 0) exp = 0;
  // Shift so the leading 1 (if any) sits at bit 60.
  mant <<= 60 - 52;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Rounds half to even to prec hex digits. extra holds the dropped bits scaled so that exactly
  // half is 2^59, and the low mantissa bit breaks a tie. A prec of 15 or more keeps every fraction
  // digit, so it needs no rounding.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // A carry into bit 61 (e.g. 1.fff rounding to 2.0) is renormalized by shifting right and
    // raising the exponent.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (neg) out.push_back('-');
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;  // drop the leading digit
  // Shortest form prints digits until the rest are zero, so 1.0 becomes "0x1p+00".
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else if (exp < 1000) {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + (exp / 10) % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 1000));
    out.push_back(static_cast<char>('0' + (exp / 100) % 10));
    out.push_back(static_cast<char>('0' + (exp / 10) % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

}  // namespace

// Quote keeps printable non-ASCII runes as they are; the ToASCII forms escape every rune outside
// printable ASCII.
std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }
std::string QuoteRune(char32_t r) { return QuoteRuneWith(r, false); }
std::string QuoteRuneToASCII(char32_t r) { return QuoteRuneWith(r, true); }

// Multi-byte runes pass unless they are the byte order mark. An invalid single byte, a control
// character other than tab, a backquote, or DEL rules out a raw literal.
bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unicode::Decoded d = unicode::Decode(s.substr(i));
    i += d.width;
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == unicode::kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// Uses at least four uppercase hex digits and appends the rune quoted when it is printable, so
// 0x41 gives "U+0041 'A'".
std::string FormatRuneU(char32_t r) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string out = buf;
  if (r <= unicode::kMaxRune && unicode::IsPrint(static_cast<int32_t>(r))) {
    out += " '";
    unicode::Append(out, r);
    out += "'";
  }
  return out;
}

// Reads one character or escape from the front of s and returns its value, whether it must be
// UTF-8 encoded, and the rest of s. An unescaped ' or " matching quote ends the literal and yields
// nullopt.
std::optional<UnquotedChar> UnquoteChar(std::string_view s, char quote) {
  if (s.empty()) return std::nullopt;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) {
    return std::nullopt;
  }
  if (c >= 0x80) {
    unicode::Decoded d = unicode::Decode(s);
    return UnquotedChar{d.rune, true, s.substr(d.width)};
  }
  if (c != '\\') return UnquotedChar{c, false, s.substr(1)};
  if (s.size() <= 1) return std::nullopt;
  char e = s[1];
  s = s.substr(2);
  UnquotedChar out{0, false, {}};
  switch (e) {
    case 'a':
      out.value = '\a';
      break;
    case 'b':
      out.value = '\b';
      break;
    case 'f':
      out.value = '\f';
      break;
    case 'n':
      out.value = '\n';
      break;
    case 'r':
      out.value = '\r';
      break;
    case 't':
      out.value = '\t';
      break;
    case 'v':
      out.value = '\v';
      break;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return std::nullopt;
      uint32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        uint32_t x;
        if (!Unhex(s[j], &x)) return std::nullopt;
        v = v << 4 | x;
      }
      s = s.substr(n);
      if (e == 'x') {
        out.value = v;  // a single byte, possibly not UTF-8
        break;
      }
      if (!ValidRune(v)) return std::nullopt;
      out.value = v;
      out.multibyte = true;
      break;
    }
    // Octal needs exactly three digits with a value of at most 255, so \377 is accepted and \400
    // is rejected.
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (s.size() < 2) return std::nullopt;
      for (size_t j = 0; j < 2; ++j) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return std::nullopt;
        v = (v << 3) | static_cast<uint32_t>(x);
      }
      s = s.substr(2);
      if (v > 255) return std::nullopt;
      out.value = v;
      break;
    }
    case '\\':
      out.value = '\\';
      break;
    // An escaped quote is accepted only when it matches the surrounding quote, so \' inside "..."
    // fails.
    case '\'':
    case '"':
      if (e != quote) return std::nullopt;
      out.value = static_cast<unsigned char>(e);
      break;
    default:
      return std::nullopt;
  }
  out.tail = s;
  return out;
}

std::optional<std::string> Unquote(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  char quote = in[0];
  // The first quote character after the opening one is taken as the closing quote when no escapes
  // intervene.
  size_t end = in.find(quote, 1);
  if (end == std::string_view::npos) return std::nullopt;
  end += 1;  // just past the closing quote, if no escapes intervene
  if (quote == '`') {
    // In a raw literal, the first backquote after the opening one must be the last byte.
    if (end != in.size()) return std::nullopt;
    std::string out;
    for (size_t i = 1; i + 1 < end; ++i) {
      if (in[i] != '\r') out.push_back(in[i]);  // raw literals drop carriage returns
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  std::string_view head = in.substr(0, end);
  // Fast path: with no backslash or newline, a double-quoted body must be valid UTF-8, and a
  // single-quoted body must be exactly one rune that fills it.
  if (head.find('\\') == std::string_view::npos && head.find('\n') == std::string_view::npos) {
    bool valid;
    std::string_view body = in.substr(1, end - 2);
    if (quote == '"') {
      valid = unicode::Valid(body);
    } else {
      unicode::Decoded d = unicode::Decode(body);
      valid = 1 + d.width + 1 == end && (d.rune != unicode::kRuneError || d.width != 1);
    }
    if (valid) {
      // Text after the closing quote makes the whole input invalid.
      if (end != in.size()) return std::nullopt;
      return std::string(body);
    }
  }
  // Slow path: decodes until the closing quote. A single-quoted literal stops after one character,
  // so 'ab' fails at the final check.
  std::string out;
  std::string_view rest = in.substr(1);
  while (!rest.empty() && rest[0] != quote) {
    if (rest[0] == '\n') return std::nullopt;
    std::optional<UnquotedChar> c = UnquoteChar(rest, quote);
    if (!c) return std::nullopt;
    rest = c->tail;
    if (c->value < 0x80 || !c->multibyte) {
      out.push_back(static_cast<char>(c->value));
    } else {
      unicode::Append(out, c->value);
    }
    if (quote == '\'') break;
  }
  if (rest.empty() || rest[0] != quote) return std::nullopt;
  rest = rest.substr(1);
  if (!rest.empty()) return std::nullopt;
  return out;
}

IntResult ParseUint(std::string_view s) { return base::ParseUintLiteral(s); }

IntResult ParseInt(std::string_view s) { return base::ParseIntLiteral(s); }

FloatResult ParseFloat(std::string_view s) {
  FloatResult res;
  bool hex = false;
  // The syntax check runs first, so strtod_l never sees forms such as "inf", "nan" or leading
  // spaces, all of which lack the required digits.
  if (!FloatSyntaxOK(s, &hex)) {
    res.err = NumError::kSyntax;
    return res;
  }
  // Underscores are stripped because strtod_l does not accept them.
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(clean.c_str(), &end, CLocale());
  if (end != clean.c_str() + clean.size()) {
    res.err = NumError::kSyntax;
    return res;
  }
  // Overflow reports kRange and keeps the signed infinity as the value.
  if (std::isinf(v)) {
    res.err = NumError::kRange;
    res.value = v;
    return res;
  }
  res.value = v;  // underflow to zero or a subnormal is not an error
  return res;
}

void AppendFloat(std::string& out, double v, char fmt, int prec) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bool neg = (bits >> 63) != 0;
  int biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  // An all-ones exponent means NaN or infinity; NaN is printed without a sign.
  if (biased == 0x7FF) {
    out += mant != 0 ? "NaN" : neg ? "-Inf" : "+Inf";
    return;
  }
  int exp;
  // Subnormals use exponent -1022 and have no implicit leading bit.
  if (biased == 0) {
    exp = 1 - 1023;  // subnormal
  } else {
    mant |= uint64_t{1} << 52;
    exp = biased - 1023;
  }
  if (fmt == 'b') {
    FmtB(out, neg, mant, exp);
    return;
  }
  if (fmt == 'x' || fmt == 'X') {
    FmtX(out, prec, fmt, neg, mant, exp);
    return;
  }
  bool shortest = prec < 0;
  // Fixed precision goes straight to to_chars; 330 extra bytes cover the 309 integer digits of the
  // largest double. The sign is taken from the bit, so -0.0 prints "-0.000" at prec 3.
  if (fmt == 'f' && !shortest) {
    double a = std::fabs(v);
    std::vector<char> buf(static_cast<size_t>(prec) + 330);
    std::to_chars_result r =
        std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
    if (neg) out.push_back('-');
    out.append(buf.data(), r.ptr);
    return;
  }
  Digits d;
  // Shortest form picks the prec that prints every digit: nd - 1 for e, nd - dp for f, and nd for
  // g. For 0.00125 with 'f', d = "125" and dp = -2, so prec is 5.
  if (shortest) {
    d = DecimalDigits(v, -1);
    int nd = static_cast<int>(d.d.size());
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(nd - 1, 0);
        break;
      case 'f':
        prec = std::max(nd - d.dp, 0);
        break;
      default:
        prec = nd;
        break;
    }
  } else if (fmt == 'e' || fmt == 'E') {
    d = DecimalDigits(v, prec + 1);
  } else {  // g, G
    // %g treats precision 0 as 1 and drops trailing zeros.
    if (prec == 0) prec = 1;
    d = DecimalDigits(v, prec);
    TrimZeros(d);
  }
  int nd = static_cast<int>(d.d.size());
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, neg, d, prec, fmt);
      return;
    case 'f':
      FmtF(out, neg, d, prec);
      return;
    case 'g':
    case 'G': {
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      if (shortest) eprec = 6;
      // The exponent form is used when the decimal exponent is below -4 or at least eprec. A
      // shortest 1e21 (d = "1", dp = 22) prints "1e+21".
      int exp10 = d.dp - 1;
      if (exp10 < -4 || exp10 >= eprec) {
        if (prec > nd) prec = nd;
        FmtE(out, neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      // The fixed form prints all remaining digits when prec exceeds dp. %g with prec 6 of 0.00125
      // gives d = "125" and dp = -2, so FmtF gets 5 and prints "0.00125".
      if (prec > d.dp) prec = nd;
      FmtF(out, neg, d, std::max(prec - d.dp, 0));
      return;
    }
    // An unknown verb is echoed, e.g. 'q' prints "%q".
    default:
      out.push_back('%');
      out.push_back(fmt);
      return;
  }
}

std::string FormatFloat(double v, char fmt, int prec) {
  std::string out;
  AppendFloat(out, v, fmt, prec);
  return out;
}

}  // namespace tmpl

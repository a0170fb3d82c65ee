/*
 * Holds string helpers: syntax-error messages for a bad byte, decoding of an escaped string body,
 * and HTML-sensitive escaping of string text. Both copying functions keep a run of unchanged bytes
 * and append it in bulk only when an escape or a rejected byte breaks it.
 */
#include "json/internal.h"

namespace json::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable in the sense of the reference decoder's quoting: ASCII space to '~', and the
// Latin-1 letters and signs from U+00A1 on except the soft hyphen U+00AD.
bool Printable(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c != 0xAD); }

// Trusts c to be a hex digit, since any byte outside 0-9 and a-f takes the uppercase branch.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads four bytes at p unchecked; for example "00e9" gives 0xE9.
int Hex4(const char* p) {
  return HexValue(p[0]) << 12 | HexValue(p[1]) << 8 | HexValue(p[2]) << 4 | HexValue(p[3]);
}

// Written in place of each byte that Utf8SeqLen rejects.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

base::Error SyntaxError(unsigned char c, std::string_view context) {
  std::string m = "invalid character '";
  switch (c) {
    case '\'':
      m += "\\'";
      break;
    case '\\':
      m += "\\\\";
      break;
    case '\a':
      m += "\\a";
      break;
    case '\b':
      m += "\\b";
      break;
    case '\f':
      m += "\\f";
      break;
    case '\n':
      m += "\\n";
      break;
    case '\r':
      m += "\\r";
      break;
    case '\t':
      m += "\\t";
      break;
    case '\v':
      m += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        m += "\\x";
        m += kHex[c >> 4];
        m += kHex[c & 0xF];
      } else if (c < 0x80) {
        m += static_cast<char>(c);
      } else if (Printable(c)) {  // the Latin-1 character of the byte, in UTF-8
        base::AppendRune(m, c);
      } else {
        m += "\\u00";
        m += kHex[c >> 4];
        m += kHex[c & 0xF];
      }
  }
  m += "' ";
  m.append(context);
  return base::Error{std::move(m), base::ErrorKind::kInvalid};
}

// Reads p[1] and four hex digits after a backslash without bounds checks, so each escape in the
// body must be complete.
void AppendUnquoted(std::string& out, const char* p, const char* end) {
  const char* run = p;  // start of bytes not yet copied
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80 && c != '\\') {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      size_t n = Utf8SeqLen(reinterpret_cast<const unsigned char*>(p),
                            reinterpret_cast<const unsigned char*>(end));
      if (n != 0) {
        p += n;
        continue;
      }
      // Flushes the pending run, then restarts it past the bad byte so that byte is never copied.
      out.append(run, p);
      out.append(kReplacement, 3);
      run = ++p;
      continue;
    }
    out.append(run, p);
    const char e = p[1];
    p += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t r = static_cast<uint32_t>(Hex4(p));
        p += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low one forms one character; anything
          // else is a lone surrogate.
          if (r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            uint32_t r2 = static_cast<uint32_t>(Hex4(p + 2));
            if (r2 >= 0xDC00 && r2 < 0xE000) {
              base::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
              // Breaking here skips the replacement below.
              p += 6;
              break;
            }
          }
          r = 0xFFFD;
        }
        base::AppendRune(out, r);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
    }
    // Restarts the run after the escape, so the escape text itself is not copied.
    run = p;
  }
  out.append(run, p);
}

void AppendHtmlEscaped(std::string& out, const char* p, const char* end) {
  const char* run = p;
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '<' || c == '>' || c == '&') {
      out.append(run, p);
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      run = p + 1;
    } else if (c == 0xE2 && end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
               (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
      out.append(run, p);
      out.append("\\u202");
      out.push_back(kHex[static_cast<unsigned char>(p[2]) & 0xF]);
      // Together with the loop's ++p, this skips all three bytes of the sequence.
      p += 2;
      run = p + 1;
    }
  }
  out.append(run, p);
}

}  // namespace json::internal

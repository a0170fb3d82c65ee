#include "parser/regex_syntax.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "base/utf8.h"

namespace parser {
namespace {

// RE2 refuses this group name; it stands where the rewrite stopped at a problem of its own.
constexpr std::string_view kStopMarker = "(?P<->";

// Capture groups nested deeper than this make the pattern too deep to accept.
constexpr int kMaxNesting = 1000;

// A match reports the groups up to the last named one, and RE2's time and memory for a match
// grow with the square of their number.
std::string namedBeyondLimit() {
  return "named capture beyond group " + std::to_string(kMaxReportedGroup);
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isValidGroupName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isNameChar);
}

// End of the escape sequence that starts with the backslash at p[i] (i + 1 < p.size()), as far
// as the rewrite needs it: \p{...} and \P{...} run to the first '}', everything else covers the
// backslash and one byte (the bytes that follow are ordinary for the rewrite).
size_t escapeEnd(std::string_view p, size_t i) {
  char d = p[i + 1];
  if ((d == 'p' || d == 'P') && i + 2 < p.size() && p[i + 2] == '{') {
    size_t close = p.find('}', i);
    return close == std::string_view::npos ? p.size() : close + 1;
  }
  return i + 2;
}

// End of the character class that starts with '[' at p[i] (just past its ']', or the end of the
// pattern when it is not closed). A ']' right after "[" or "[^" is a member; "[:name:]" and
// escapes are skipped whole.
size_t classEnd(std::string_view p, size_t i) {
  size_t j = i + 1;
  const size_t n = p.size();
  if (j < n && p[j] == '^') ++j;
  bool first = true;
  while (j < n && (p[j] != ']' || first)) {
    first = false;
    if (n - j > 2 && p[j] == '[' && p[j + 1] == ':') {
      size_t close = p.find(":]", j + 2);
      if (close != std::string_view::npos) {
        j = close + 2;
        continue;
      }
    }
    if (p[j] == '\\') {
      j = j + 1 < n ? escapeEnd(p, j) : n;
      continue;
    }
    ++j;
  }
  return j < n ? j + 1 : n;
}

struct OpenGroup {
  bool capture;
  int inner;  // height of the tallest capture nest inside
};

}  // namespace

Re2Pattern translatePattern(std::string_view p) {
  Re2Pattern r;
  r.names.emplace_back();
  r.text.reserve(p.size() + kStopMarker.size());
  r.origin.reserve(p.size() + kStopMarker.size() + 1);
  const size_t n = p.size();
  size_t i = 0;

  const auto copy = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      r.text.push_back(p[k]);
      r.origin.push_back(k);
    }
  };
  const auto stop = [&](std::string_view what, std::string_view part) {
    r.pending_error.append(what).append(": `").append(part).append("`");
    for (char c : kStopMarker) {
      r.text.push_back(c);
      r.origin.push_back(i);
    }
    i = n;
  };
  const auto openCapture = [&](std::string name, std::vector<OpenGroup>& open) {
    r.text.push_back('(');
    r.origin.push_back(i);
    r.names.push_back(std::move(name));
    open.push_back({true, 0});
  };

  std::vector<OpenGroup> open;
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) {  // trailing backslash: RE2 reports it
        copy(i, n);
        break;
      }
      const char d = p[i + 1];
      if (d == 'Q') {  // \Q...\E is literal text, up to \E or the end
        size_t e = p.find("\\E", i + 2);
        size_t end = e == std::string_view::npos ? n : e + 2;
        copy(i, end);
        i = end;
        continue;
      }
      if (d == 'C') {  // RE2's "any byte" has no place in the dialect
        stop("invalid escape sequence", p.substr(i, 2));
        break;
      }
      size_t end = escapeEnd(p, i);
      copy(i, end);
      i = end;
      continue;
    }
    if (c == '[') {
      size_t end = classEnd(p, i);
      copy(i, end);
      i = end;
      continue;
    }
    if (c == ')') {
      if (!open.empty()) {
        OpenGroup g = open.back();
        open.pop_back();
        int height = g.capture ? std::max(g.inner, 1) + 1 : g.inner;
        if (height > kMaxNesting) {
          stop("expression nests too deeply", p);
          break;
        }
        if (!open.empty()) open.back().inner = std::max(open.back().inner, height);
      }
      copy(i, i + 1);
      ++i;
      continue;
    }
    if (c != '(') {
      copy(i, i + 1);
      ++i;
      continue;
    }
    if (i + 1 >= n || p[i + 1] != '?') {
      openCapture(std::string(), open);
      ++i;
      continue;
    }
    const std::string_view t = p.substr(i);
    const bool spelledP = t.size() > 4 && t[2] == 'P' && t[3] == '<';
    const bool spelledAngle = t.size() > 3 && t[2] == '<';
    if (spelledP || spelledAngle) {
      const size_t name_start = spelledP ? 4 : 3;
      const size_t close = t.find('>');
      if (close == std::string_view::npos) {
        size_t bad = base::FirstInvalidByte(t);
        if (bad != std::string_view::npos) {
          stop("invalid UTF-8", t.substr(bad));
        } else {
          stop("invalid named capture", t);
        }
        break;
      }
      // "(?<=" and "(?<!" land here too: their "names" are never valid, as in the dialect.
      const std::string_view name = t.substr(name_start, close - name_start);
      size_t bad = base::FirstInvalidByte(name);
      if (bad != std::string_view::npos) {
        stop("invalid UTF-8", name.substr(bad));
        break;
      }
      if (!isValidGroupName(name)) {
        stop("invalid named capture", t.substr(0, close + 1));
        break;
      }
      if (r.names.size() > kMaxReportedGroup) {
        stop(namedBeyondLimit(), t.substr(0, close + 1));
        break;
      }
      openCapture(std::string(name), open);
      i += close + 1;
      // RE2 would read a '?' right after the rewritten "(" as the start of flags or of a
      // non-capturing group; in the dialect it is a repetition of nothing.
      if (i < n && p[i] == '?') {
        stop("missing argument to repetition operator",
             p.substr(i, i + 1 < n && p[i + 1] == '?' ? 2 : 1));
        break;
      }
      continue;
    }
    if (t.size() > 2 && t[2] == 'P') {  // (?P=name), (?P>name), a bare (?P
      stop("invalid or unsupported Perl syntax", t.substr(0, 3));
      break;
    }
    // Flags, "(?flags)" or a group "(?flags:...)". A malformed one is left to RE2.
    size_t j = 2;
    while (j < t.size() && (isNameChar(t[j]) || t[j] == '-')) ++j;
    if (j < t.size() && t[j] == ':') {
      open.push_back({false, 0});
      copy(i, i + j + 1);
      i += j + 1;
    } else if (j < t.size() && t[j] == ')') {
      copy(i, i + j + 1);
      i += j + 1;
    } else {
      copy(i, i + 2);
      i += 2;
    }
  }
  r.origin.push_back(n);
  return r;
}

std::string compileErrorText(const Re2Pattern& translated, std::string_view pattern,
                             const re2::RE2& re) {
  std::string out = "error parsing regexp: ";
  if (!translated.pending_error.empty() && re.error_code() == re2::RE2::ErrorBadNamedCapture &&
      re.error_arg() == kStopMarker) {
    return out + translated.pending_error;
  }
  std::string_view what;
  bool whole = false;
  switch (re.error_code()) {
    case re2::RE2::ErrorBadEscape:
      what = "invalid escape sequence";
      break;
    case re2::RE2::ErrorBadCharClass:
      what = "invalid character class";
      break;
    case re2::RE2::ErrorBadCharRange:
      what = "invalid character class range";
      break;
    case re2::RE2::ErrorMissingBracket:
      what = "missing closing ]";
      break;
    case re2::RE2::ErrorMissingParen:
      what = "missing closing )";
      whole = true;
      break;
    case re2::RE2::ErrorUnexpectedParen:
      what = "unexpected )";
      whole = true;
      break;
    case re2::RE2::ErrorTrailingBackslash:
      what = "trailing backslash at end of expression";
      break;
    case re2::RE2::ErrorRepeatArgument:
      what = "missing argument to repetition operator";
      break;
    case re2::RE2::ErrorRepeatSize:
      what = "invalid repeat count";
      break;
    case re2::RE2::ErrorRepeatOp:
      what = "invalid nested repetition operator";
      break;
    case re2::RE2::ErrorBadPerlOp:
      what = "invalid or unsupported Perl syntax";
      break;
    case re2::RE2::ErrorBadUTF8:
      what = "invalid UTF-8";
      break;
    case re2::RE2::ErrorBadNamedCapture:
      what = "invalid named capture";
      break;
    case re2::RE2::ErrorPatternTooLarge:
      what = "expression too large";
      whole = true;
      break;
    default:
      what = "regexp/syntax: internal error";
      whole = true;
      break;
  }
  std::string part(pattern);
  if (re.error_code() == re2::RE2::ErrorBadUTF8) {
    // RE2 does not say where; the part shown is the pattern from the first bad byte on.
    size_t bad = base::FirstInvalidByte(pattern);
    part.assign(bad == std::string_view::npos ? std::string_view() : pattern.substr(bad));
  } else if (!whole) {
    // RE2 names the offending part of the rewritten text; show the same part of the source.
    const std::string& arg = re.error_arg();
    size_t at = arg.empty() ? std::string::npos : translated.text.find(arg);
    if (at == std::string::npos) {
      part = arg;
    } else {
      size_t end = at + arg.size();
      size_t from = translated.origin[at];
      size_t to = end < translated.text.size() ? translated.origin[end] : pattern.size();
      part.assign(pattern.substr(from, to - from));
    }
  }
  return out.append(what).append(": `").append(part).append("`");
}

}  // namespace parser

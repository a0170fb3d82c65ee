// Internal to the parser module: the pattern dialect of regex sources on top of RE2.
//
// Sources write patterns in one dialect (both named-group spellings, duplicate names allowed,
// error messages of the form "error parsing regexp: <what>: `<part>`"). RE2 knows only the
// (?P<name>) spelling, refuses some names the dialect accepts and accepts some syntax the dialect
// refuses, so a pattern is first rewritten: every named group becomes a plain group and its name
// is kept aside, by group number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace parser {

// Bounds of a pattern: its length in bytes, and the number of the last named group (groups are
// numbered by their opening parentheses, named or not).
inline constexpr size_t kMaxPatternBytes = 1 << 20;
inline constexpr size_t kMaxReportedGroup = 128;

struct Re2Pattern {
  std::string text;                // the pattern for RE2
  std::vector<std::string> names;  // names[i]: name of group i ("" = unnamed); names[0] unused
  std::vector<size_t> origin;      // origin[k]: offset in the source pattern of text[k]; + end
  // A problem the rewrite found itself (without the "error parsing regexp: " prefix). The text
  // then ends in a marker that RE2 refuses, so RE2 still reports any earlier problem first.
  std::string pending_error;
};

Re2Pattern translatePattern(std::string_view pattern);

// The dialect's message for a pattern RE2 refused to compile.
std::string compileErrorText(const Re2Pattern& translated, std::string_view pattern,
                             const re2::RE2& re);

}  // namespace parser

// The escaping and UTF-8 helpers that the HTTP front, the template functions, the senders, the
// JSON codec and the regex parser share.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/escape.h"
#include "base/utf8.h"
#include "base/utf8_text.h"

namespace base {
namespace {

TEST(PercentEncode, KeepsUnreservedAndWhatTheCallerAllows) {
  struct Case {
    std::string_view in, also_keep;
    bool blank_as_plus;
    std::string_view want;
  };
  const Case cases[] = {
      {"AZaz09-_.~", "", false, "AZaz09-_.~"},
      {"a b/=+%", "", false, "a%20b%2F%3D%2B%25"},
      {"a b/=+%", "/=", false, "a%20b/=%2B%25"},
      {"a b+", "", true, "a+b%2B"},
      // Bytes past ASCII are always escaped, one %XX each, upper-case hex.
      {"\xC3\xBC\xFF", "", false, "%C3%BC%FF"},
      {std::string_view("\0", 1), "", false, "%00"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendPercentEncoded(out, c.in, c.also_keep, c.blank_as_plus);
    EXPECT_EQ(out, "x" + std::string(c.want)) << c.in;
    if (!c.blank_as_plus) {
      EXPECT_EQ(PercentEncode(c.in, c.also_keep), c.want) << c.in;
    }
  }
}

TEST(AppendHtmlEscaped, TheFiveCharactersOnly) {
  std::string out = "<";
  AppendHtmlEscaped(out, std::string_view("&'<>\"a\0\xFF", 8));
  EXPECT_EQ(out, std::string("<&amp;&#39;&lt;&gt;&#34;a\0\xFF", 27));
}

TEST(Utf8, ValidSequencesAndTheFirstBadByte) {
  struct Case {
    std::string_view in;
    size_t length;     // ValidSequenceLength
    size_t first_bad;  // FirstInvalidByte
  };
  constexpr size_t kNone = std::string_view::npos;
  const Case cases[] = {
      {"", 0, kNone},
      {"a\xC3\xBC", 1, kNone},
      {"\xE2\x82\xAC", 3, kNone},
      {"\xEF\xBF\xBD", 3, kNone},      // U+FFFD itself is well-formed
      {"\xF4\x8F\xBF\xBF", 4, kNone},  // U+10FFFF
      {"\xF4\x90\x80\x80", 0, 0},      // past U+10FFFF
      {"\xC0\xAF", 0, 0},              // overlong
      {"\xED\xA0\x80", 0, 0},          // surrogate
      {"\xE6\x97", 0, 0},              // cut short
      {"ab\x80", 1, 2},                // lone continuation byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidSequenceLength(c.in), c.length) << testing::PrintToString(c.in);
    EXPECT_EQ(FirstInvalidByte(c.in), c.first_bad) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, InvalidBytesBecomeReplacementCharactersOneEach) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xe9!", "caf\xef\xbf\xbd!"},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},  // a character cut short: one per byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.want) << c.in;
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want) << c.in;
  }
}

TEST(Utf8, CutsNeverEndInASplitSequence) {
  struct Case {
    std::string_view in;
    size_t max_bytes;
    std::string_view want;
  };
  const Case cases[] = {
      {"ab\xc3\xa9", 3, "ab"},  // never inside a character
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"ab\xc3\xa9", 9, "ab\xc3\xa9"},
      {"a\xe2\x82\xac", 3, "a"},
      {"\xf0\x9f\x9a\x80!", 4, "\xf0\x9f\x9a\x80"},
      {"\xf0\x9f\x9a\x80!", 3, ""},
      // Text that is not UTF-8: only a lead byte the cut left short goes.
      {"ab\xff\x80", 3, "ab"},
      {"a\x80\x80\x80\x80\x80", 5, "a\x80\x80\x80\x80"},
      {"\xc3\xa9\xa9", 2, "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutUTF8(c.in, c.max_bytes), c.want)
        << testing::PrintToString(c.in) << " " << c.max_bytes;
  }
}

TEST(Utf8, RunesAreCountedAndCutAsTheyDecode) {
  struct Case {
    std::string_view in;
    size_t runes;
    std::string_view first_two;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "ab"},
      {"\xc3\xa9\xe2\x82\xac!", 3, "\xc3\xa9\xe2\x82\xac"},
      {"\xff\xe2\x82x", 4, "\xff\xe2"},  // each bad byte is one rune
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.runes) << testing::PrintToString(c.in);
    EXPECT_EQ(CutRunes(c.in, 2), c.first_two) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace base

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "parser/parser.h"
#include "support/small_stack.h"

namespace parser {
namespace {

using namespace std::string_literals;
using testsupport::OnSmallStack;

// "event|k=v,k=v" with the keys in map order: one line that shows what a parse produced.
std::string Summary(const ParsedMessage& m) {
  std::string out = m.event + "|";
  bool first = true;
  for (const auto& [key, value] : m.data) {
    if (!first) out += ",";
    first = false;
    out += key + "=" + value.string();
  }
  return out;
}

std::string ParseSummary(const std::string& pattern, const std::string& body) {
  auto p = NewRegexParser(pattern);
  if (!p) return "setup: " + p.error().message;
  auto m = (*p)->Parse(body);
  if (!m) return "parse: " + m.error().message;
  EXPECT_EQ(m->body, body);
  return Summary(*m);
}

TEST(RegexParserTest, NamedGroups) {
  struct Case {
    std::string pattern, body, want;
  };
  const Case cases[] = {
      // Group numbers follow opening parentheses across both spellings and unnamed groups.
      {R"((a)(?<x>b)((c))(?P<y>d))", "abcd", "|x=b,y=d"},
      {R"((?<event>\w+) (?P<event>\w+))", "first second", "second|"},
      // A later duplicate overwrites, also with the empty text of a group that took no part.
      {R"((?<n>a)|(?<n>b))", "b", "|n=b"},
      {R"((?<n>a)|(?<n>b))", "a", "|n="},
      {R"((?<event>x)?(?P<rest>.*))", "abc", "|rest=abc"},
      // Lookalikes of the angle spelling that are no groups at all.
      {R"([(?<n>]+)", "<n>?", "|"},
      {R"(\((?<n>\d+)\))", "(42)", "|n=42"},
      {R"(\\(?<n>\d+))", "\\7", "|n=7"},
      {R"(\Q(?<n>x)\E(?<m>y))", "(?<n>x)y", "|m=y"},
      {R"([[:alpha:](?<n>]+)", "n(", "|"},
      {R"([]a(?<n>]+(?<m>z))", "]a(z", "|m=z"},
      {R"(\p{Greek}(?<n>\d))", "\u03b11", "|n=1"},
      // Flags and non-capturing groups around named groups.
      {R"((?i)(?<x>abc))", "xABC", "|x=ABC"},
      {R"((?:(?<x>a)|b)+)", "ab", "|x=a"},
      {R"((?i:(?<x>a))B)", "AB", "|x=A"},
      {R"((?P<name_1>\d)(?<_2>\d))", "12", "|_2=2,name_1=1"},
      {"(?<event>)", "", "|"},
      // What follows a group's name is its body, also when it looks like flags or a group.
      {R"((?<A>(?:b))(?<C>c))", "abc", "|A=b,C=c"},
      {R"((?<A>(?i)b)(?<C>c))", "aBc", "|A=B,C=c"},
      {R"((?<A>{,2})(?<B>c))", "{,2}c", "|A={,2},B=c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSummary(c.pattern, c.body), c.want) << c.pattern;
  }
}

TEST(RegexParserTest, CompileErrorsReadLikeTheDialect) {
  const std::string prefix = "compile regex pattern: error parsing regexp: ";
  struct Case {
    std::string pattern, error;
  };
  const Case cases[] = {
      // Look-around is not supported; "(?<" always starts a name.
      {"(?<=a)b", "invalid named capture: `(?<=a)b`"},
      {"(?<!a)b", "invalid named capture: `(?<!a)b`"},
      {"(?<!a)b>", "invalid named capture: `(?<!a)b>`"},
      {"(?=a)", "invalid or unsupported Perl syntax: `(?=`"},
      {"(?P=n)", "invalid or unsupported Perl syntax: `(?P`"},
      {"(?P>n)", "invalid or unsupported Perl syntax: `(?P`"},
      {"(?P<", "invalid or unsupported Perl syntax: `(?P`"},
      {"(?<", "invalid or unsupported Perl syntax: `(?<`"},
      {"(?i", "invalid or unsupported Perl syntax: `(?i`"},
      {"(?<>x)", "invalid named capture: `(?<>`"},
      {"(?P<名>x)", "invalid named capture: `(?P<名>`"},
      {"(?<a.b>x)", "invalid named capture: `(?<a.b>`"},
      {"(?<xb", "invalid named capture: `(?<xb`"},
      {R"(a\C)", "invalid escape sequence: `\\C`"},
      {R"([\C])", "invalid escape sequence: `\\C`"},
      {R"(x\)", "trailing backslash at end of expression: ``"},
      // The first problem from the left wins, and the part shown is the source's own text.
      {"a)(?P=n)", "unexpected ): `a)(?P=n)`"},
      {"[z-a](?<=x)", "invalid character class range: `z-a`"},
      {"(?<x>a)(", "missing closing ): `(?<x>a)(`"},
      {"((?<x>a)", "missing closing ): `((?<x>a)`"},
      {"(?<x>a)[b", "missing closing ]: `[b`"},
      {"(?<x>a)**", "invalid nested repetition operator: `**`"},
      {"(?<x>*)", "missing argument to repetition operator: `*`"},
      // A named group's body that starts with a repetition repeats nothing, whatever follows.
      {"(?<A>?)", "missing argument to repetition operator: `?`"},
      {"(?<A>?:(?<B>b))(?<C>c)", "missing argument to repetition operator: `?`"},
      {"(?P<A>?i)B", "missing argument to repetition operator: `?`"},
      {R"((?<A>??))", "missing argument to repetition operator: `??`"},
      {"(?P<A>+a)", "missing argument to repetition operator: `+`"},
      {"(?<A>{2}a)", "missing argument to repetition operator: `{2}`"},
      {"(?<A>{2,}?a)", "missing argument to repetition operator: `{2,}?`"},
      {"[z-a](?<A>?)", "invalid character class range: `z-a`"},
      {"(?<x>a){2,1}", "invalid repeat count: `{2,1}`"},
      {"((?<x>a){100}){100}", "invalid repeat count: `{100}`"},
      {"(?<x>a)\\8", "invalid escape sequence: `\\8`"},
      {"\\p{Klingon}", "invalid character class range: `\\p{Klingon}`"},
      {"[[:foo:]]", "invalid character class range: `[:foo:]`"},
      {"a\xff", "invalid UTF-8: `\xff`"},
      {"(?<x\xffy>a)", "invalid UTF-8: `\xffy`"},
      // Too big to build cheaply on every notification.
      {R"(\pL{1000})", "expression too large: `\\pL{1000}`"},
  };
  for (const Case& c : cases) {
    auto p = NewRegexParser(c.pattern);
    ASSERT_FALSE(p.has_value()) << c.pattern;
    EXPECT_EQ(p.error().message, prefix + c.error) << c.pattern;
  }
}

TEST(RegexParserTest, LengthAndGroupsAreBounded) {
  auto groups = [](int n, std::string_view group) {
    std::string p;
    for (int i = 0; i < n; ++i) p += group;
    return p;
  };
  const std::string prefix = "compile regex pattern: error parsing regexp: ";
  struct Case {
    std::string pattern, error;  // "" for none
  };
  const Case cases[] = {
      {groups(128, "(?<n>a)"), ""},
      {groups(127, "(?:(a))") + "(?P<event>b)" + groups(1000, "(c)"), ""},
      {groups(64, "(?<n>a)") + groups(64, "(a)") + "(?<x>b)",
       "named capture beyond group 128: `(?<x>`"},
      {groups(200, "(a)") + "(?P<event>b)", "named capture beyond group 128: `(?P<event>`"},
      // The first problem from the left still wins.
      {"[z-a]" + groups(200, "(?<n>a)"), "invalid character class range: `z-a`"},
      {std::string(1 << 20, 'a'), "expression too large: `" + std::string(1 << 20, 'a') + "`"},
      {std::string((1 << 20) + 1, 'a'), "expression too long: 1048577 bytes (at most 1048576)"},
  };
  for (const Case& c : cases) {
    auto p = NewRegexParser(c.pattern);
    if (c.error.empty()) {
      EXPECT_TRUE(p.has_value()) << p.error().message;
    } else {
      ASSERT_FALSE(p.has_value()) << c.pattern.substr(0, 40);
      EXPECT_EQ(p.error().message, prefix + c.error) << c.pattern.substr(0, 40);
    }
  }
}

TEST(RegexParserTest, NestingDepthIsBounded) {
  // On a small thread stack: neither the rewrite nor RE2 recurses with the depth of the input.
  OnSmallStack(128 << 10, [&] {
    const std::string deep = std::string(1000, '(') + "a" + std::string(1000, ')');
    auto too_deep = NewRegexParser(deep);
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(
        too_deep.error().message,
        "compile regex pattern: error parsing regexp: expression nests too deeply: `" + deep + "`");

    const std::string shallow = std::string(999, '(') + "a" + std::string(999, ')');
    EXPECT_TRUE(NewRegexParser(shallow).has_value());

    // Groups that only group add no depth; RE2 copes with any number of them.
    std::string plain;
    for (int k = 0; k < 100000; ++k) plain += "(?:";
    plain += "(?<x>a)" + std::string(100000, ')');
    auto wide = NewRegexParser(plain);
    ASSERT_TRUE(wide.has_value()) << wide.error().message;
    auto m = (*wide)->Parse("bab");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data.Find("x")->string(), "a");

    // Unclosed groups fail as such, however many there are.
    auto unclosed = NewRegexParser(std::string(100000, '('));
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_TRUE(unclosed.error().message.find("missing closing )") != std::string::npos);
  });
}

TEST(RegexParserTest, BodiesThatAreNotCleanText) {
  struct Case {
    std::string pattern, body, want;
  };
  const Case cases[] = {
      {"a(?<x>.)b", "a\0b"s, "|x=\0"s},
      {"(?<x>[^a]+)", "\xff\xfe"s, "|x=\xff\xfe"},
      {R"((?<x>\x{FFFD}))", "\xff", "|x=\xff"},
      {"^(?<x>...)$", "\xed\xa0\x80", "|x=\xed\xa0\x80"},  // an encoded surrogate: 3 bad bytes
      {"(?<a>.)(?<b>é)", "\xc3\xa9\xc3\xc3\xa9", "|a=\xc3,b=é"},
      {R"((?<w>\w+))", "\xff\xfeok\xff", "|w=ok"},
      {"(?<x>.+)", "ab\xe6\x97", "|x=ab\xe6\x97"},
      {"x(?<y>.)x(?<z>.*)", "\xff\xffx\xfex\xc0\x80!", "|y=\xfe,z=\xc0\x80!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSummary(c.pattern, c.body), c.want) << c.pattern;
  }

  const std::string binary(1 << 20, '\xff');
  auto p = NewRegexParser("(?<head>.)(?<rest>.+)");
  ASSERT_TRUE(p.has_value());
  auto m = (*p)->Parse(binary);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data.Find("head")->string(), "\xff");
  EXPECT_EQ(m->data.Find("rest")->string(), binary.substr(1));
}

TEST(RegexParserTest, HeavyPatternsRunInLinearTime) {
  const std::string as(64 * 1024, 'a');
  for (const std::string pattern : {"(?<x>a*)*b", "(?<x>a|aa)*c", "(?<x>(a+)+)$b", "(.*){20}x"}) {
    auto p = NewRegexParser(pattern);
    ASSERT_TRUE(p.has_value()) << pattern;
    auto m = (*p)->Parse(as);
    ASSERT_FALSE(m.has_value()) << pattern;
    EXPECT_EQ(m.error().message, "regex: body does not match pattern");
  }
  auto p = NewRegexParser("(?<x>(a|aa)+)$");
  ASSERT_TRUE(p.has_value());
  auto m = (*p)->Parse(as);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data.Find("x")->string().size(), as.size());
}

TEST(RegexParserTest, OneParserServesManyThreads) {
  auto p = NewRegexParser(R"((?<event>\w+) (?<n>\d+))");
  ASSERT_TRUE(p.has_value());
  const RegexParser& shared = **p;
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(t * 1000 + i);
        auto m = shared.Parse("ev" + std::to_string(t) + " " + n);
        if (!m || m->event != "ev" + std::to_string(t) || m->data.Find("n")->string() != n) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace parser

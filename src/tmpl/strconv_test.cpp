#include "tmpl/strconv.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tmpl {
namespace {

TEST(Strconv, QuoteEscapesLikeGo) {
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")");
  EXPECT_EQ(Quote("héllo ✓ 😀"), "\"héllo ✓ 😀\"");
  EXPECT_EQ(Quote("\xff"
                  "a\xe6\x97"),
            R"("\xffa\xe6\x97")");
  EXPECT_EQ(Quote("\u2028\u00a0\U0010ffff"), R"("\u2028\u00a0\U0010ffff")");
  EXPECT_EQ(QuoteToASCII("é😀"), R"("\u00e9\U0001f600")");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune(0xD800), "'�'");
  EXPECT_TRUE(CanBackquote("a\tb\"c"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  EXPECT_FALSE(CanBackquote("\xff"));
  EXPECT_FALSE(CanBackquote("\xef\xbb\xbf"));
  EXPECT_EQ(FormatRuneU('-'), "U+002D '-'");
  EXPECT_EQ(FormatRuneU(7), "U+0007");
}

TEST(Strconv, UnquoteAcceptsOnlyValidLiterals) {
  EXPECT_EQ(Unquote(R"("a\tb\u00e9\x41\101\\\"")"), "a\tbéAA\\\"");
  EXPECT_EQ(Unquote("`a\\n\r`"), "a\\n");          // raw: no escapes, carriage returns dropped
  EXPECT_EQ(Unquote("\"\xff\""), "\xef\xbf\xbd");  // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ(Unquote("\"\""), "");
  EXPECT_EQ(Unquote("'\\n'"), "\n");
  for (const char* bad :
       {"\"", "\"a", "\"\\q\"", "\"a\nb\"", "\"\\400\"", "\"\\ud800\"", "'ab'", "`a` ", "\"a\"b"}) {
    EXPECT_FALSE(Unquote(bad)) << bad;
  }
  auto c = UnquoteChar("\\x41rest", '\'');
  ASSERT_TRUE(c);
  EXPECT_EQ(c->value, U'A');
  EXPECT_EQ(c->tail, "rest");
}

TEST(Strconv, IntegerLiterals) {
  struct {
    const char* s;
    uint64_t v;
    NumError err;
  } cases[] = {
      {"0", 0, NumError::kNone},
      {"017", 15, NumError::kNone},
      {"0x1F", 31, NumError::kNone},
      {"0o17", 15, NumError::kNone},
      {"0b101", 5, NumError::kNone},
      {"1_000", 1000, NumError::kNone},
      {"0x_1F", 31, NumError::kNone},
      {"1__0", 0, NumError::kSyntax},
      {"_1", 0, NumError::kSyntax},
      {"089", 0, NumError::kSyntax},
      {"0x", 0, NumError::kSyntax},
      {"-1", 0, NumError::kSyntax},
      {"18446744073709551615", UINT64_MAX, NumError::kNone},
      {"18446744073709551616", UINT64_MAX, NumError::kRange},
  };
  for (const auto& c : cases) {
    IntResult r = ParseUint(c.s);
    EXPECT_EQ(r.err, c.err) << c.s;
    if (c.err == NumError::kNone) {
      EXPECT_EQ(r.value, c.v) << c.s;
    }
  }
  EXPECT_EQ(static_cast<int64_t>(ParseInt("-9223372036854775808").value), INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775808").err, NumError::kRange);
  EXPECT_EQ(static_cast<int64_t>(ParseInt("-0x10").value), -16);
}

TEST(Strconv, FloatLiterals) {
  EXPECT_EQ(ParseFloat("1.5e3").value, 1500);
  EXPECT_EQ(ParseFloat("0x1p-2").value, 0.25);
  EXPECT_EQ(ParseFloat("1_0.5").value, 10.5);
  EXPECT_EQ(ParseFloat(".5").value, 0.5);
  EXPECT_TRUE(std::signbit(ParseFloat("-0.0").value));
  EXPECT_EQ(ParseFloat("1e-400").value, 0);  // underflow is not an error
  EXPECT_EQ(ParseFloat("1e400").err, NumError::kRange);
  for (const char* bad : {"", "0x1.8", "1e", "1e+", "1._5", "1.5x", "inf", "1__0"}) {
    EXPECT_EQ(ParseFloat(bad).err, NumError::kSyntax) << bad;
  }
}

TEST(Strconv, FloatFormatsMatchGo) {
  struct {
    double v;
    char fmt;
    int prec;
    const char* want;
  } cases[] = {
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {1e6, 'g', -1, "1e+06"},
      {123456, 'g', -1, "123456"},
      {1e-5, 'g', -1, "1e-05"},
      {0.0001, 'g', -1, "0.0001"},
      {1e21, 'g', -1, "1e+21"},
      {5e-324, 'g', -1, "5e-324"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      {1234.5678, 'g', 3, "1.23e+03"},
      {1.0, 'g', 10, "1"},
      {0.000123, 'g', 3, "0.000123"},
      {100, 'g', 0, "1e+02"},
      {0, 'e', -1, "0e+00"},
      {1234.5678, 'e', 2, "1.23e+03"},
      {1e-300, 'E', 3, "1.000E-300"},
      {2.5, 'f', 0, "2"},
      {3.5, 'f', 0, "4"},
      {-1e-9, 'f', 6, "-0.000000"},
      {1e20, 'f', 1, "100000000000000000000.0"},
      {0.1, 'f', 20, "0.10000000000000000555"},
      {1.0, 'x', -1, "0x1p+00"},
      {3.0, 'x', -1, "0x1.8p+01"},
      {0.25, 'x', 2, "0x1.00p-02"},
      {1.0, 'x', 0, "0x1p+00"},
      {1.5, 'x', 0, "0x1p+01"},  // ties round to even
      {1.53125, 'X', 1, "0X1.8P+00"},
      {5e-324, 'x', -1, "0x1p-1074"},
      {0, 'x', -1, "0x0p+00"},
      {1.0, 'b', -1, "4503599627370496p-52"},
      {0, 'b', -1, "0p-1074"},
      {INFINITY, 'g', -1, "+Inf"},
      {-INFINITY, 'f', 2, "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.v << " " << c.fmt << c.prec;
  }
}

// Short decimals (the usual payload numbers) take a shortcut to their shortest digits; it must
// agree with the general shortest algorithm, also next to values where the shortcut is close to
// being wrong: neighbours of short decimals, decimals near 2^53, ties between two candidates.
TEST(Strconv, ShortestDigitsOfShortDecimalsMatchTheGeneralAlgorithm) {
  std::vector<double> values = {0.1,
                                0.2,
                                0.3,
                                0.30000000000000004,
                                1e-7,
                                9007199254740991,
                                9007199254740992,
                                9007199254740993.0,
                                4503599627370495.5,
                                123456789012345.67,
                                999999999999999.9,
                                1e15,
                                1e16,
                                1e22,
                                1e23,
                                2.5e-5,
                                0.000099999999999999991};
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 20000; ++i) {
    uint64_t m = rng() % (i % 2 == 0 ? 100000000ULL : 10000000000000000ULL);
    int k = static_cast<int>(rng() % 20);
    double v = std::strtod((std::to_string(m) + "e-" + std::to_string(k)).c_str(), nullptr);
    values.push_back(v);
    values.push_back(std::nextafter(v, 0.0));
    values.push_back(std::nextafter(v, INFINITY));
    uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (double v : values) {
    char buf[64];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    ASSERT_EQ(FormatFloat(v, 'e', -1), std::string(buf, r.ptr)) << v;
  }
}

}  // namespace
}  // namespace tmpl

#include "handler/textparse.h"

#include <gtest/gtest.h>

#include <limits>

namespace handler {
namespace {

TEST(ExtractBearer, Cases) {
  struct Case {
    const char* header;
    const char* token;
  } cases[] = {
      {"Bearer abc", "abc"},   {"bearer abc", "abc"},
      {"BEARER abc", "abc"},   {"bEaReR a b", "a b"},
      {"Bearer  abc", " abc"}, {"Bearer", ""},
      {"Bearer ", ""},         {"Basic abc", ""},
      {"Bearer\tabc", ""},     {"", ""},
      {"Bearerx abc", ""},     {"Bearer abc ", "abc "},
  };
  for (const auto& c : cases) EXPECT_EQ(extractBearer(c.header), c.token) << c.header;
}

TEST(ParsePathID, SignsGarbageAndRange) {
  EXPECT_EQ(parsePathID("42"), 42);
  EXPECT_EQ(parsePathID("+42"), 42);
  EXPECT_EQ(parsePathID("-42"), -42);
  EXPECT_EQ(parsePathID("abc"), 0);
  EXPECT_EQ(parsePathID("4 2"), 0);
  EXPECT_EQ(parsePathID(""), 0);
  EXPECT_EQ(parsePathID("0x10"), 0);
  EXPECT_EQ(parsePathID("99999999999999999999"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parsePathID("-99999999999999999999"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parsePathID("-9223372036854775808"), std::numeric_limits<int64_t>::min());
}

TEST(ParseQueryInt, MessagesNameTheText) {
  EXPECT_EQ(parseQueryInt("").value(), 0);
  EXPECT_EQ(parseQueryInt("-3").value(), -3);
  EXPECT_EQ(parseQueryInt("abc").error().message,
            "strconv.ParseInt: parsing \"abc\": invalid syntax");
  EXPECT_EQ(parseQueryInt("9223372036854775808").error().message,
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(parseQueryInt("9223372036854775807").value(), std::numeric_limits<int64_t>::max());
}

TEST(ParseRFC3339, ZonesFractionsAndRefusals) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unix_sec;
    int32_t nsec;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2026-12-18T02:00:00Z", true, 1797559200, 0},
      {"2026-12-18t03:00:00+01:00", true, 1797559200, 0},
      {"2026-12-17T21:30:00-04:30", true, 1797559200, 0},
      {"2024-02-29T00:00:00.5z", true, 1709164800, 500000000},
      {"2024-02-29T00:00:00.1234567891Z", true, 1709164800, 123456789},
      {"1969-12-31T23:59:59Z", true, -1, 0},
      {"2026-12-18 02:00:00Z", false, 0, 0},
      {"2026-12-18T02:00:00", false, 0, 0},
      {"2026-13-01T00:00:00Z", false, 0, 0},
      {"2026-12-18T02:00:00.Z", false, 0, 0},
      {"2026-12-18T02:00:00+0100", false, 0, 0},
      {"2026-12-18T02:00:00Zx", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    if (!c.ok) {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message, std::string("invalid time ") + c.text + ": want RFC 3339");
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->unix_sec, c.unix_sec) << c.text;
    EXPECT_EQ(t->nsec, c.nsec) << c.text;
  }
}

}  // namespace
}  // namespace handler

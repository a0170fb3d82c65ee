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

}  // namespace
}  // namespace handler

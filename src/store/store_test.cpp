#include "store/store.h"

#include <gtest/gtest.h>

#include <set>

namespace store {
namespace {

TEST(APIKey, FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string k = generateAPIKey();
    ASSERT_EQ(k.size(), 67u) << k;
    EXPECT_EQ(k.substr(0, 3), "nk-");
    for (char c : k.substr(3)) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << k;
    }
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(APIKey, DigestIsSHA256Hex) {
  EXPECT_EQ(digestAPIKey("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digestAPIKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(NewStore, FailureIsPrefixed) {
  auto s = NewStore(sql::Settings{"127.0.0.1", 1, "u", "p", "d"});  // nothing listens on 1
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("connect mysql: Error 2002 (HY000): "))
      << s.error().message;
}

}  // namespace
}  // namespace store

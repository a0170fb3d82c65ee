// Sources against the real MariaDB test server: their keys, reads and writes.
#include <gtest/gtest.h>

#include "store/store_it.h"

namespace store::it {
namespace {

TEST_F(StoreIT, SourcesKeepOnlyTheDigestOfTheirKey) {
  model::Source s{0, "ci", "", "regex", "(?P<event>\\w+)", 1, {}, {}};
  ASSERT_TRUE(st_->CreateSource(kBg, s));
  EXPECT_GT(s.ID, 0);
  ASSERT_EQ(s.APIKey.size(), 67u);
  EXPECT_TRUE(s.CreatedAt.IsZero());
  EXPECT_TRUE(s.UpdatedAt.IsZero());
  model::Source other = NewSource("other");
  EXPECT_NE(other.APIKey, s.APIKey);

  auto stored = st_->DB().Query(kBg, "SELECT api_key FROM source WHERE id = ?", {s.ID});
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].cell(0).s, digestAPIKey(s.APIKey));

  auto got = st_->GetSource(kBg, s.ID);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Name, "ci");
  EXPECT_EQ(got->APIKey, "");
  EXPECT_EQ(got->ParseMode, "regex");
  EXPECT_EQ(got->ParsePattern, "(?P<event>\\w+)");
  EXPECT_EQ(got->Status, 1);
  EXPECT_FALSE(got->CreatedAt.IsZero());
  EXPECT_LT(std::llabs(got->CreatedAt.unix_sec - base::Time::Now().unix_sec), 3600);
  EXPECT_EQ(Must(model::ToJSON(*got)).find("api_key"), std::string::npos);

  auto by_key = st_->GetSourceByAPIKey(kBg, s.APIKey);
  ASSERT_TRUE(by_key) << by_key.error().message;
  EXPECT_EQ(by_key->ID, s.ID);
  EXPECT_EQ(by_key->APIKey, "");
  // Knowing the stored digest is not enough to authenticate.
  ExpectNoRows(st_->GetSourceByAPIKey(kBg, digestAPIKey(s.APIKey)),
               "get source by api_key: sql: no rows in result set");

  // A disabled source can be read and edited but not authenticate.
  ASSERT_TRUE(st_->UpdateSource(kBg, s.ID, model::Source{0, "ci2", "x", "text", "", 0, {}, {}}));
  ExpectNoRows(st_->GetSourceByAPIKey(kBg, s.APIKey),
               "get source by api_key: sql: no rows in result set");
  auto by_name = st_->GetSourceByName(kBg, "ci2");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->Status, 0);
  EXPECT_EQ(by_name->ParsePattern, "");
  EXPECT_EQ(by_name->ParseMode, "text");
  ASSERT_TRUE(st_->UpdateSource(kBg, s.ID, model::Source{0, "ci2", "", "json", "", 1, {}, {}}));
  EXPECT_TRUE(st_->GetSourceByAPIKey(kBg, s.APIKey));  // the update kept the key

  auto list = st_->ListSources(kBg);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, s.ID);
  EXPECT_EQ((*list)[1].ID, other.ID);
  EXPECT_EQ((*list)[0].APIKey, "");

  ExpectNoRows(st_->GetSource(kBg, 999999), "get source 999999: sql: no rows in result set");
  ExpectNoRows(st_->GetSourceByName(kBg, "nope"),
               "get source by name nope: sql: no rows in result set");
  EXPECT_TRUE(st_->UpdateSource(kBg, 999999, *got));
  EXPECT_TRUE(st_->DeleteSource(kBg, 999999));

  model::Source dup{0, "other", "", "json", "", 1, {}, {}};
  auto failed = st_->CreateSource(kBg, dup);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "create source: Error 1062 (23000): Duplicate entry 'other' for key 'uk_source_name'");
  EXPECT_EQ(dup.ID, 0);
  EXPECT_EQ(dup.APIKey.size(), 67u);
  auto upd = st_->UpdateSource(kBg, s.ID, dup);
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().message.starts_with("update source " + std::to_string(s.ID) +
                                              ": Error 1062 (23000): Duplicate entry"));

  ASSERT_TRUE(st_->DeleteSource(kBg, other.ID));
  ASSERT_TRUE(st_->DeleteSource(kBg, s.ID));
  auto empty = st_->ListSources(kBg);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(Must(model::ToJSON(*empty)), "null");
}

TEST_F(StoreIT, RotatedKeyReplacesTheOldOne) {
  model::Source s = NewSource("rot");
  auto rotated = st_->RotateSourceKey(kBg, s.ID);
  ASSERT_TRUE(rotated) << rotated.error().message;
  EXPECT_EQ(rotated->ID, s.ID);
  EXPECT_EQ(rotated->Name, "rot");
  ASSERT_EQ(rotated->APIKey.size(), 67u);
  EXPECT_NE(rotated->APIKey, s.APIKey);
  EXPECT_NE(Must(model::ToJSON(*rotated)).find("\"api_key\":\"" + rotated->APIKey + "\""),
            std::string::npos);
  ExpectNoRows(st_->GetSourceByAPIKey(kBg, s.APIKey),
               "get source by api_key: sql: no rows in result set");
  EXPECT_TRUE(st_->GetSourceByAPIKey(kBg, rotated->APIKey));
  ExpectNoRows(st_->RotateSourceKey(kBg, 424242),
               "rotate source key 424242: sql: no rows in result set");
}

TEST_F(StoreIT, TimesAreReadAsLocalTime) {
  model::Source s = NewSource("t");
  ASSERT_TRUE(st_->DB().Exec(kBg, "UPDATE source SET created_at = ? WHERE id = ?",
                             {"2024-02-29 23:59:58.123456", s.ID}));
  auto got = st_->GetSource(kBg, s.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreatedAt, base::Time::FromLocal(2024, 2, 29, 23, 59, 58, 123456000));
  EXPECT_TRUE(base::FormatRFC3339(got->CreatedAt).starts_with("2024-02-29T23:59:58.123456"));
}

}  // namespace
}  // namespace store::it

// Channels against the real MariaDB test server.
#include <gtest/gtest.h>

#include "store/store_it.h"

namespace store::it {
namespace {

TEST_F(StoreIT, ChannelsStoreTheirConfigCompacted) {
  model::Channel none{0, "no-config", "email", std::nullopt, 1, {}, {}};
  ASSERT_TRUE(st_->CreateChannel(kBg, none));
  auto got = st_->GetChannel(kBg, none.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Config, "null");
  EXPECT_EQ(got->Type, "email");

  model::Channel with{0, "hook", "dingtalk", " { \"url\" : \"https://x/?a=1&b=<2>\" } ", 2, {}, {}};
  ASSERT_TRUE(st_->CreateChannel(kBg, with));
  auto hook = st_->GetChannelByName(kBg, "hook");
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->ID, with.ID);
  EXPECT_EQ(hook->Config, R"({"url":"https://x/?a=1\u0026b=\u003c2\u003e"})");
  EXPECT_EQ(hook->Status, 2);

  model::Channel bad{0, "bad", "bark", "{nope", 1, {}, {}};
  auto failed = st_->CreateChannel(kBg, bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("marshal channel config: "))
      << failed.error().message;
  EXPECT_EQ(bad.ID, 0);
  auto upd_bad = st_->UpdateChannel(kBg, with.ID, bad);
  ASSERT_FALSE(upd_bad);
  EXPECT_TRUE(upd_bad.error().message.starts_with("marshal channel config: "));

  // A NULL written from outside reads back as no config.
  ASSERT_TRUE(st_->DB().Exec(kBg, "UPDATE channel SET config = NULL WHERE id = ?", {none.ID}));
  auto list = st_->ListChannels(kBg);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, none.ID);
  EXPECT_FALSE((*list)[0].Config.has_value());
  EXPECT_NE(Must(model::ToJSON((*list)[0])).find("\"config\":null"), std::string::npos);

  ASSERT_TRUE(st_->UpdateChannel(kBg, with.ID,
                                 model::Channel{0, "hook2", "wecom", std::nullopt, 0, {}, {}}));
  auto updated = st_->GetChannel(kBg, with.ID);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Name, "hook2");
  EXPECT_EQ(updated->Config, "null");
  ExpectNoRows(st_->GetChannelByName(kBg, "hook"),
               "get channel by name hook: sql: no rows in result set");
  ASSERT_TRUE(st_->DeleteChannel(kBg, with.ID));
  ExpectNoRows(st_->GetChannel(kBg, with.ID),
               "get channel " + std::to_string(with.ID) + ": sql: no rows in result set");
}

}  // namespace
}  // namespace store::it

// The store as a whole against the real MariaDB test server: the column lists of its reads
// and its connections.
#include "store/store_it.h"

#include <gtest/gtest.h>

namespace store::it {
namespace {

sql::Options AdminOptions() {
  sql::Options a;
  static_cast<sql::Settings&>(a) = TestDatabase();
  return a;
}

// Only whether an operation failed, and how.
template <class T>
base::Status Outcome(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// An extra column in a table read with SELECT * fails every read of it; the tables read
// with a column list do not care.
TEST_F(StoreIT, ExtraColumnFailsSelectStarReads) {
  model::Source s = NewSource("x");
  model::Template t{0, "t", "c", {}, {}};
  ASSERT_TRUE(st_->CreateTemplate(kBg, t));
  model::MessageLog ml{};
  ml.Payload = "{}";
  ASSERT_TRUE(st_->CreateMessageLog(kBg, ml));
  model::Channel ch = NewChannel("c");
  model::Rule r{0, s.ID, "e", t.ID, std::nullopt, 1, {}, {}};
  ASSERT_TRUE(st_->CreateRule(kBg, r, std::vector<int64_t>{ch.ID}));

  const std::string id = std::to_string(s.ID), tid = std::to_string(t.ID);
  for (const char* table :
       {"source", "template", "message_log", "channel", "rule", "rule_channel"}) {
    ASSERT_TRUE(st_->DB().Exec(
        kBg, std::string("ALTER TABLE ") + table + " ADD COLUMN extra INT NOT NULL DEFAULT 0"));
  }
  struct Case {
    base::Status got;
    std::string want;
  } cases[] = {
      {Outcome(st_->GetSource(kBg, s.ID)),
       "get source " + id + ": missing destination name extra in *model.Source"},
      {Outcome(st_->GetSourceByAPIKey(kBg, s.APIKey)),
       "get source by api_key: missing destination name extra in *model.Source"},
      {Outcome(st_->ListSources(kBg)),
       "list sources: missing destination name extra in *model.Source"},
      {Outcome(st_->GetTemplate(kBg, t.ID)),
       "get template " + tid + ": missing destination name extra in *model.Template"},
      {Outcome(st_->ListTemplates(kBg)),
       "list templates: missing destination name extra in *model.Template"},
  };
  // The message log is read by column name: it also holds each delivery's lease.
  auto logs = st_->ListMessageLogs(kBg, {});
  auto channel = st_->GetChannel(kBg, ch.ID);
  auto rule = st_->GetRuleBySourceEvent(kBg, s.ID, "e");
  auto links = st_->GetRuleChannels(kBg, r.ID);
  // The joined reads answer as the separate ones: the template's text is not read.
  auto joined = st_->GetRuleWithTemplate(kBg, s.ID, "e");
  auto targets = st_->GetRuleTargets(kBg, r.ID);
  for (const char* table :
       {"source", "template", "message_log", "channel", "rule", "rule_channel"}) {
    ASSERT_TRUE(st_->DB().Exec(kBg, std::string("ALTER TABLE ") + table + " DROP COLUMN extra"));
  }
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message, c.want);
  }
  EXPECT_TRUE(logs);
  EXPECT_TRUE(channel);
  EXPECT_TRUE(rule);
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 1u);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->rule.ID, r.ID);
  EXPECT_FALSE(joined->template_content);
  ASSERT_TRUE(targets) << targets.error().message;
  EXPECT_EQ(targets->size(), 1u);
  EXPECT_TRUE(st_->GetSource(kBg, s.ID));  // and all is well again
}

TEST_F(StoreIT, LostConnectionsAreReplaced) {
  model::Source s = NewSource("k");
  ASSERT_TRUE(st_->GetSource(kBg, s.ID));
  // Kill every connection of this database from the outside, as a server restart would.
  auto admin = sql::DB::Open(AdminOptions());
  ASSERT_TRUE(admin);
  auto ids = (*admin)->Query(kBg, "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ?",
                             {kDatabase});
  ASSERT_TRUE(ids);
  ASSERT_GE(ids->size(), 1u);
  for (size_t i = 0; i < ids->size(); ++i) {
    (void)(*admin)->Exec(kBg, "KILL CONNECTION " + std::to_string((*ids)[i].cell(0).i));
  }
  auto again = st_->GetSource(kBg, s.ID);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Name, "k");
}

}  // namespace
}  // namespace store::it

// Rules and their channel links against the real MariaDB test server, with the joined
// reads of the notify path.
#include <gtest/gtest.h>

#include "store/store_it.h"

namespace store::it {
namespace {

TEST_F(StoreIT, RulesAndTheirLinks) {
  model::Channel a = NewChannel("a"), b = NewChannel("b"), c = NewChannel("c");
  model::Rule r{0, 7, "build", 3, R"([ {"field":"x", "op":"eq", "value":"<1>"} ])", 1, {}, {}};
  ASSERT_TRUE(st_->CreateRule(kBg, r, std::vector<int64_t>{a.ID, b.ID}));
  EXPECT_GT(r.ID, 0);
  auto got = st_->GetRule(kBg, r.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Conditions, R"([{"field":"x","op":"eq","value":"\u003c1\u003e"}])");
  EXPECT_EQ(got->SourceID, 7);
  EXPECT_EQ(got->TemplateID, 3);
  EXPECT_EQ(got->Event, "build");

  auto links = st_->GetRuleChannels(kBg, r.ID);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 2u);
  for (const auto& l : *links) {
    EXPECT_EQ(l.RuleID, r.ID);
    EXPECT_EQ(l.Enabled, 1);
  }
  ASSERT_TRUE(st_->SetRuleChannelEnabled(kBg, r.ID, a.ID, false));
  links = st_->GetRuleChannels(kBg, r.ID);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].ChannelID, b.ID);

  // No channel list: the links and their switches stay; no conditions: the column is NULL.
  ASSERT_TRUE(st_->UpdateRule(kBg, r.ID, model::Rule{0, 7, "build", 4, std::nullopt, 1, {}, {}},
                              std::nullopt));
  got = st_->GetRule(kBg, r.ID);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Conditions.has_value());
  EXPECT_EQ(got->TemplateID, 4);
  EXPECT_EQ(Must(model::ToJSON(*got)).find("conditions"), std::string::npos);
  EXPECT_EQ(Count("rule_channel"), 2);
  auto null_col = st_->DB().Query(kBg, "SELECT conditions FROM rule WHERE id = ?", {r.ID});
  ASSERT_TRUE(null_col);
  EXPECT_EQ((*null_col)[0].cell(0).kind, sql::Cell::Kind::Null);

  // A list replaces every link, all enabled again.
  ASSERT_TRUE(st_->UpdateRule(kBg, r.ID, model::Rule{0, 7, "build", 4, std::nullopt, 1, {}, {}},
                              std::vector<int64_t>{a.ID, c.ID}));
  links = st_->GetRuleChannels(kBg, r.ID);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ(Count("rule_channel"), 2);

  // An empty list removes them; an empty enabled list reads as empty.
  ASSERT_TRUE(st_->UpdateRule(kBg, r.ID, *got, std::vector<int64_t>{}));
  links = st_->GetRuleChannels(kBg, r.ID);
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->empty());
  EXPECT_EQ(Must(model::ToJSON(*links)), "null");

  for (const char* text : {"null", ""}) {
    ASSERT_TRUE(st_->DB().Exec(kBg, "UPDATE rule SET conditions = ? WHERE id = ?", {text, r.ID}));
    got = st_->GetRule(kBg, r.ID);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Conditions.has_value()) << text;
  }

  auto match = st_->GetRuleBySourceEvent(kBg, 7, "build");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->ID, r.ID);
  ASSERT_TRUE(st_->SetRuleEnabled(kBg, r.ID, false));
  ExpectNoRows(st_->GetRuleBySourceEvent(kBg, 7, "build"),
               "get rule by source+event: sql: no rows in result set");
  ASSERT_TRUE(st_->SetRuleEnabled(kBg, r.ID, true));
  EXPECT_TRUE(st_->GetRuleBySourceEvent(kBg, 7, "build"));

  model::Rule second{0, 7, "deploy", 3, std::nullopt, 2, {}, {}};
  ASSERT_TRUE(st_->CreateRule(kBg, second, std::nullopt));
  auto list = st_->ListRules(kBg);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, r.ID);
  EXPECT_EQ((*list)[1].Enabled, 2);

  ASSERT_TRUE(st_->DeleteRule(kBg, r.ID));
  ExpectNoRows(st_->GetRule(kBg, r.ID),
               "get rule " + std::to_string(r.ID) + ": sql: no rows in result set");
  EXPECT_TRUE(st_->SetRuleEnabled(kBg, 999999, true));
  EXPECT_TRUE(st_->SetRuleChannelEnabled(kBg, 999999, 1, true));
}

// The notify path's joined reads answer what the separate reads answer.
TEST_F(StoreIT, JoinedReadsOfTheNotifyPath) {
  model::Source s = NewSource("j");
  model::Template t{0, "jt", "hi {{.x}}", {}, {}};
  ASSERT_TRUE(st_->CreateTemplate(kBg, t));
  model::Template gone{0, "jt-gone", "bye", {}, {}};
  ASSERT_TRUE(st_->CreateTemplate(kBg, gone));
  // Created out of id order in the links; one link switched off, one channel deleted.
  model::Channel c3 = NewChannel("j3"), c1 = NewChannel("j1"), off = NewChannel("j-off"),
                 del = NewChannel("j-del"), c2 = NewChannel("j2");
  model::Rule r{0, s.ID, "e", t.ID, R"([{"field":"x","op":"eq","value":"1"}])", 1, {}, {}};
  ASSERT_TRUE(st_->CreateRule(kBg, r, std::vector<int64_t>{c2.ID, del.ID, c3.ID, off.ID, c1.ID}));
  ASSERT_TRUE(st_->SetRuleChannelEnabled(kBg, r.ID, off.ID, false));
  ASSERT_TRUE(st_->DeleteChannel(kBg, del.ID));
  model::Rule orphan{0, s.ID, "orphan", gone.ID, std::nullopt, 1, {}, {}};
  ASSERT_TRUE(st_->CreateRule(kBg, orphan, std::vector<int64_t>{c1.ID}));
  ASSERT_TRUE(st_->DeleteTemplate(kBg, gone.ID));
  model::Rule disabled{0, s.ID, "off", t.ID, std::nullopt, 0, {}, {}};
  ASSERT_TRUE(st_->CreateRule(kBg, disabled, std::nullopt));

  struct Case {
    std::string event;
    std::optional<std::string> want_text;  // when the rule is read
    std::string want_error;                // else
  } cases[] = {
      {"e", "hi {{.x}}", ""},
      {"orphan", std::nullopt, ""},
      {"off", std::nullopt, "get rule by source+event: sql: no rows in result set"},
      {"none", std::nullopt, "get rule by source+event: sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    auto got = st_->GetRuleWithTemplate(kBg, s.ID, c.event);
    auto want = st_->GetRuleBySourceEvent(kBg, s.ID, c.event);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want_error);
      EXPECT_TRUE(got.error().IsNotFound());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(want) << want.error().message;
    EXPECT_EQ(got->rule.ID, want->ID);
    EXPECT_EQ(got->rule.TemplateID, want->TemplateID);
    EXPECT_EQ(got->rule.Conditions, want->Conditions);
    EXPECT_EQ(base::FormatRFC3339(got->rule.CreatedAt), base::FormatRFC3339(want->CreatedAt));
    EXPECT_EQ(got->template_content, c.want_text);
  }

  auto targets = st_->GetRuleTargets(kBg, r.ID);
  ASSERT_TRUE(targets) << targets.error().message;
  std::vector<int64_t> ids;
  for (const auto& ch : *targets) {
    ids.push_back(ch.ID);
    EXPECT_EQ(ch.Type, "bark");
    EXPECT_EQ(ch.Config, R"({"url":"http://127.0.0.1:1"})");
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{c3.ID, c1.ID, c2.ID}));  // by channel id
  auto none = st_->GetRuleTargets(kBg, disabled.ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  base::Ctx cancelled = base::Ctx::WithCancel();
  cancelled.Cancel();
  auto failed = st_->GetRuleTargets(cancelled, r.ID);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "get rule channels: context canceled");
}

TEST_F(StoreIT, RuleWritesAreAllOrNothing) {
  model::Channel a = NewChannel("a"), b = NewChannel("b");
  // The second link repeats the first and breaks the unique (rule_id, channel_id) key.
  model::Rule r{0, 1, "e", 1, std::nullopt, 1, {}, {}};
  auto failed = st_->CreateRule(kBg, r, std::vector<int64_t>{a.ID, a.ID});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().message.starts_with("add rule_channel: Error 1062 (23000): Duplicate entry '"))
      << failed.error().message;
  EXPECT_GT(r.ID, 0);  // the id of the rule that was rolled back
  EXPECT_EQ(Count("rule"), 0);
  EXPECT_EQ(Count("rule_channel"), 0);

  model::Rule bad{0, 1, "e", 1, "[oops", 1, {}, {}};
  failed = st_->CreateRule(kBg, bad, std::vector<int64_t>{a.ID});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("marshal conditions: "));
  EXPECT_EQ(Count("rule"), 0);

  base::Ctx cancelled = base::Ctx::WithCancel();
  cancelled.Cancel();
  failed = st_->CreateRule(cancelled, r, std::vector<int64_t>{a.ID});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "begin tx: context canceled");

  model::Rule ok{0, 1, "e", 1, R"([{"field":"f","op":"eq"}])", 1, {}, {}};
  ASSERT_TRUE(st_->CreateRule(kBg, ok, std::vector<int64_t>{a.ID, b.ID}));
  ASSERT_TRUE(st_->SetRuleChannelEnabled(kBg, ok.ID, b.ID, false));
  // A failing update changes neither the rule row nor its links.
  model::Rule changed{0, 2, "other", 9, std::nullopt, 0, {}, {}};
  auto upd = st_->UpdateRule(kBg, ok.ID, changed, std::vector<int64_t>{b.ID, b.ID});
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().message.starts_with("add rule_channel: Error 1062 (23000)"));
  auto got = st_->GetRule(kBg, ok.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Event, "e");
  EXPECT_EQ(got->Conditions, R"([{"field":"f","op":"eq"}])");
  auto links = st_->DB().Query(
      kBg, "SELECT channel_id, enabled FROM rule_channel WHERE rule_id = ? ORDER BY channel_id",
      {ok.ID});
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0].cell(1).i, 1);
  EXPECT_EQ((*links)[1].cell(1).i, 0);  // the switch survived

  // A rule that collides with another on (source_id, event).
  model::Rule clash{0, 1, "e", 1, std::nullopt, 1, {}, {}};
  failed = st_->CreateRule(kBg, clash, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("create rule: Error 1062 (23000)"));
  upd = st_->UpdateRule(kBg, 999999, changed, std::nullopt);
  EXPECT_TRUE(upd);  // an id that does not exist changes nothing

  // Every transaction gave its connection back.
  sql::DB::Stats s = st_->DB().stats();
  EXPECT_EQ(s.open, s.idle);
}

}  // namespace
}  // namespace store::it

// Store against the real MariaDB test server, in a private database (notify_store_it) built
// from db/schema.sql, so that other test binaries sharing the server are not disturbed.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include "store/store.h"
#include "support/environment.h"
#include "support/test_servers.h"

namespace store {
namespace {

constexpr const char* kDatabase = "notify_store_it";
const base::Ctx kBg = base::Ctx::Background();

using testsupport::SchemaStatements;

using testsupport::TestDatabase;

sql::Options AdminOptions() {
  sql::Options a;
  static_cast<sql::Settings&>(a) = TestDatabase();
  return a;
}

MessageLogFilter Filter(std::string source, std::string event, std::string status, int64_t page = 0,
                        int64_t page_size = 0) {
  MessageLogFilter f;
  f.Source = std::move(source);
  f.Event = std::move(event);
  f.Status = std::move(status);
  f.Page = page;
  f.PageSize = page_size;
  return f;
}

MessageLogFilter Paging(int64_t page, int64_t page_size) {
  return Filter("", "", "", page, page_size);
}

// Only whether an operation failed, and how.
template <class T>
base::Status Outcome(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string Must(const base::Result<std::string>& r) {
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::string();
}

class StoreIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(SchemaStatements().size(), 6u);
    ASSERT_NO_FATAL_FAILURE(testsupport::CreateSchemaDatabase(kDatabase));
  }

  void SetUp() override {
    auto s = NewStore(TestDatabase(kDatabase));
    ASSERT_TRUE(s) << s.error().message;
    st_ = std::move(*s);
    for (const char* t : {"source", "template", "channel", "rule", "rule_channel", "message_log"}) {
      ASSERT_TRUE(st_->DB().Exec(kBg, std::string("DELETE FROM ") + t));
    }
  }
  void TearDown() override {
    if (st_) {
      EXPECT_TRUE(st_->Close());
    }
  }

  int64_t Count(const std::string& table) {
    auto rows = st_->DB().Query(kBg, "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(rows);
    int64_t n = -1;
    if (rows) {
      EXPECT_TRUE((*rows)[0].ScanAt(0, &n));
    }
    return n;
  }

  template <class T>
  static void ExpectNoRows(const base::Result<T>& r, const std::string& message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
    EXPECT_TRUE(r.error().IsNotFound());
  }

  model::Source NewSource(std::string name, int64_t status = 1) {
    model::Source s{0, std::move(name), "", "json", "", status, {}, {}};
    EXPECT_TRUE(st_->CreateSource(kBg, s));
    return s;
  }
  model::Channel NewChannel(std::string name) {
    model::Channel c{0, std::move(name), "bark", R"({"url":"http://127.0.0.1:1"})", 1, {}, {}};
    EXPECT_TRUE(st_->CreateChannel(kBg, c));
    return c;
  }

  std::unique_ptr<Store> st_;
};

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

TEST_F(StoreIT, Templates) {
  model::Template t{0, "deploy", "{{.a}} < b & c \xf0\x9f\x9a\x80", {}, {}};
  ASSERT_TRUE(st_->CreateTemplate(kBg, t));
  EXPECT_GT(t.ID, 0);
  auto got = st_->GetTemplate(kBg, t.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, t.Content);  // stored as given; only JSON escapes
  EXPECT_EQ(got->Name, "deploy");
  auto by_name = st_->GetTemplateByName(kBg, "deploy");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->ID, t.ID);
  ASSERT_TRUE(st_->UpdateTemplate(kBg, t.ID, model::Template{0, "d2", "new", {}, {}}));
  auto list = st_->ListTemplates(kBg);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "d2");
  EXPECT_EQ((*list)[0].Content, "new");
  model::Template dup{0, "d2", "x", {}, {}};
  auto failed = st_->CreateTemplate(kBg, dup);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "create template: Error 1062 (23000): Duplicate entry 'd2' for key "
            "'uk_template_name'");
  ExpectNoRows(st_->GetTemplate(kBg, 0), "get template 0: sql: no rows in result set");
  ExpectNoRows(st_->GetTemplateByName(kBg, "deploy"),
               "get template by name deploy: sql: no rows in result set");
  ASSERT_TRUE(st_->DeleteTemplate(kBg, t.ID));
  auto empty = st_->ListTemplates(kBg);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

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

TEST_F(StoreIT, MessageLogPagesAndFilters) {
  // 45 rows: sources s0..s2 in turn, events "build"/"deploy" alternating.
  for (int i = 0; i < 45; ++i) {
    model::MessageLog ml{0,
                         1,
                         i,
                         "s" + std::to_string(i % 3),
                         i % 2 ? "deploy" : "build",
                         R"({"i": )" + std::to_string(i) + "}",
                         "text " + std::to_string(i),
                         "pending",
                         0,
                         std::nullopt,
                         std::nullopt,
                         {}};
    ASSERT_TRUE(st_->CreateMessageLog(kBg, ml));
    ASSERT_GT(ml.ID, 0);
  }
  auto first = st_->ListMessageLogs(kBg, {});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->Total, 45);
  ASSERT_EQ(first->Logs.size(), 20u);
  EXPECT_EQ(first->Logs[0].ChannelID, 44);  // newest first
  EXPECT_EQ(first->Logs[19].ChannelID, 25);
  const model::MessageLog& m = first->Logs[0];
  EXPECT_EQ(m.Payload, R"({"i": 44})");
  EXPECT_EQ(m.Status, "pending");
  EXPECT_EQ(m.RetryCount, 0);
  EXPECT_FALSE(m.Response.has_value());
  EXPECT_FALSE(m.ErrorMsg.has_value());
  EXPECT_FALSE(m.CreatedAt.IsZero());
  std::string json = Must(model::ToJSON(m));
  EXPECT_NE(json.find(R"("payload":{"i":44},"content":"text 44","status":"pending",)"
                      R"("retry_count":0,"response":{"String":"","Valid":false},)"
                      R"("error_msg":{"String":"","Valid":false},"created_at":")"),
            std::string::npos)
      << json;

  auto third = st_->ListMessageLogs(kBg, Paging(3, 10));
  ASSERT_TRUE(third);
  ASSERT_EQ(third->Logs.size(), 10u);
  EXPECT_EQ(third->Logs[0].ChannelID, 24);

  for (MessageLogFilter f : {Paging(0, 0), Paging(-3, -1)}) {
    auto p = st_->ListMessageLogs(kBg, f);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Logs.size(), 20u);
    EXPECT_EQ(p->Logs[0].ChannelID, 44);
  }

  auto beyond = st_->ListMessageLogs(kBg, Paging(4, 20));
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->Logs.empty());
  EXPECT_EQ(beyond->Total, 45);
  EXPECT_EQ(Must(model::ToJSON(beyond->Logs)), "null");

  // An offset that does not fit in 64 bits is an empty page, not an error.
  for (MessageLogFilter f : {Paging(LLONG_MAX, 2), Paging(3, LLONG_MAX)}) {
    auto p = st_->ListMessageLogs(kBg, f);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_TRUE(p->Logs.empty());
    EXPECT_EQ(p->Total, 45);
  }
  auto huge = st_->ListMessageLogs(kBg, Paging(1, LLONG_MAX));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->Logs.size(), 45u);

  struct Case {
    MessageLogFilter f;
    int64_t total;
  } cases[] = {
      {Filter("s1", "", ""), 15},      {Filter("", "deploy", ""), 22},
      {Filter("s1", "deploy", ""), 8}, {Filter("s1", "deploy", "pending"), 8},
      {Filter("", "", "sent"), 0},     {Filter("S1", "", ""), 0},  // exact match, no case folding
      {Filter("s%", "", ""), 0},                                   // no wildcards
  };
  for (const Case& c : cases) {
    auto p = st_->ListMessageLogs(kBg, c.f);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Total, c.total) << c.f.Source << "/" << c.f.Event << "/" << c.f.Status;
    EXPECT_EQ(p->Logs.size(), static_cast<size_t>(std::min<int64_t>(c.total, 20)));
    for (const auto& l : p->Logs) {
      if (!c.f.Source.empty()) {
        EXPECT_EQ(l.Source, c.f.Source);
      }
      if (!c.f.Event.empty()) {
        EXPECT_EQ(l.Event, c.f.Event);
      }
    }
  }

  model::MessageLog bad{};
  bad.Source = "x";
  bad.Payload = "{}";
  ASSERT_TRUE(st_->DB().Exec(kBg, "ALTER TABLE message_log MODIFY content LONGTEXT NULL"));
  ASSERT_TRUE(st_->CreateMessageLog(kBg, bad));
  ASSERT_TRUE(st_->DB().Exec(kBg, "UPDATE message_log SET content = NULL WHERE id = ?", {bad.ID}));
  auto null_content = st_->ListMessageLogs(kBg, Filter("x", "", ""));
  ASSERT_TRUE(st_->DB().Exec(kBg, "DELETE FROM message_log WHERE id = ?", {bad.ID}));
  ASSERT_TRUE(st_->DB().Exec(kBg, "ALTER TABLE message_log MODIFY content LONGTEXT NOT NULL"));
  ASSERT_FALSE(null_content);
  EXPECT_EQ(null_content.error().message,
            "sql: Scan error on column index 6, name \"content\": converting NULL to string is "
            "unsupported");
}

// A pending row's life: written (its id read back from the INSERT itself, or under a write
// token where the server has no INSERT ... RETURNING), taken by a claim once its lease has run
// out (the claim replaces any token), finished in one statement per batch or handed back. Both
// ways of reading the ids back run here against the same server.
TEST_F(StoreIT, LeasedRowsFromWriteToClaimToOutcome) {
  auto row = [](int64_t channel, std::string payload) {
    model::MessageLog ml{};
    ml.RuleID = 1;
    ml.ChannelID = channel;
    ml.Source = "src";
    ml.Event = "evt";
    ml.Payload = std::move(payload);
    ml.Content = "c";
    ml.Status = "pending";
    return ml;
  };
  struct Path {
    const char* name;
    bool returning;
  };
  ASSERT_TRUE(st_->DB().server().InsertReturning()) << st_->DB().server().version;
  for (const Path& path : {Path{"insert returning", true}, Path{"write token", false}}) {
    SCOPED_TRACE(path.name);
    st_->SetInsertReturning(path.returning);
    ASSERT_TRUE(st_->DB().Exec(kBg, "DELETE FROM message_log"));
    std::vector<model::MessageLog> rows = {row(1, "a"), row(2, "b"), row(3, "c"),
                                           row(4, "d"), row(5, "e"), row(6, "f")};
    std::vector<model::MessageLog*> first = {&rows[0], &rows[1], &rows[2], &rows[3]},
                                    second = {&rows[4], &rows[5]};
    // One statement, and (bound below one row) one INSERT per row in a transaction.
    ASSERT_TRUE(st_->CreateLeasedMessageLogs(kBg, first, std::chrono::milliseconds(0), "w-it-1",
                                             size_t{1} << 20));
    ASSERT_TRUE(
        st_->CreateLeasedMessageLogs(kBg, second, std::chrono::milliseconds(0), "w-it-2", 1));
    // Each row has its own id, in the order of the rows; only the token's rows carry it.
    for (size_t i = 0; i < rows.size(); ++i) {
      const model::MessageLog& r = rows[i];
      if (i > 0) {
        EXPECT_GT(r.ID, rows[i - 1].ID) << i;
      }
      auto got = st_->DB().Query(
          kBg, "SELECT channel_id, payload, IFNULL(claim, 'NULL') FROM message_log WHERE id = ?",
          {r.ID});
      ASSERT_TRUE(got && got->size() == 1) << r.ID;
      EXPECT_EQ((*got)[0].cell(0).i, r.ChannelID);
      EXPECT_EQ((*got)[0].cell(1).s, r.Payload);
      EXPECT_EQ((*got)[0].cell(2).s, path.returning || i >= first.size() ? "NULL" : "w-it-1");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto claimed = st_->ClaimExpiredMessageLogs(kBg, "it-1", std::chrono::minutes(1), 10);
    ASSERT_TRUE(claimed) << claimed.error().message;
    ASSERT_EQ(claimed->size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ((*claimed)[i].ID, rows[i].ID);
      EXPECT_EQ((*claimed)[i].Payload, rows[i].Payload);
    }

    // Several outcomes in one statement; the later of two for one row counts.
    std::vector<DeliveryOutcome> outcomes = {
        {rows[0].ID, "sent", std::nullopt, "200 ok", 0},
        {rows[1].ID, "failed", "bark returned status 400", "400 it's \"bad\"", 2},
        {rows[2].ID, "failed", "early", std::nullopt, 1},
        {rows[2].ID, "sent", std::nullopt, std::nullopt, 3},
        {rows[4].ID, "sent", std::nullopt, "ok", 0},
        {rows[5].ID, "failed", "gone", std::nullopt, 1},
    };
    ASSERT_TRUE(st_->FinishMessageLogs(kBg, outcomes));
    ASSERT_TRUE(st_->FinishMessageLogs(kBg, std::span(&outcomes[1], 1)));  // again: no change
    // A stop hands the rows back: only the unfinished one changes, its claim ends.
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    ASSERT_TRUE(st_->ReleaseMessageLogs(kBg, ids));
    auto got = st_->DB().Query(
        kBg,
        "SELECT CONCAT_WS('|', status, IFNULL(error_msg, 'NULL'), IFNULL(response, 'NULL'), "
        "retry_count, lease_until IS NULL, IFNULL(claim, 'NULL')) FROM message_log "
        "ORDER BY id");
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> finals;
    for (size_t i = 0; i < got->size(); ++i) finals.push_back((*got)[i].cell(0).s);
    EXPECT_EQ(finals, (std::vector<std::string>{
                          "sent|NULL|200 ok|0|1|NULL",
                          "failed|bark returned status 400|400 it's \"bad\"|2|1|NULL",
                          "sent|NULL|NULL|3|1|NULL",
                          "pending|NULL|NULL|0|0|NULL",  // leased until now, free to claim
                          "sent|NULL|ok|0|1|NULL",
                          "failed|gone|NULL|1|1|NULL",
                      }));
  }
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
}  // namespace store

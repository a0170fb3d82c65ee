// The message log against the real MariaDB test server: pages, filters and the leased rows
// of deliveries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "store/store_it.h"

namespace store::it {
namespace {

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
                         {},
                         std::nullopt};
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

  // A database that --init-db has not brought up to date lacks the source+event index: the
  // read goes on without it.
  ASSERT_TRUE(
      st_->DB().Exec(kBg, "ALTER TABLE message_log DROP INDEX idx_message_log_source_event"));
  auto unindexed = st_->ListMessageLogs(kBg, Filter("s1", "deploy", ""));
  ASSERT_TRUE(st_->DB().Exec(
      kBg, "CREATE INDEX idx_message_log_source_event ON message_log (source, event, id)"));
  ASSERT_TRUE(unindexed) << unindexed.error().message;
  EXPECT_EQ(unindexed->Total, 8);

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

// A page that starts at a key: the rows below before_id, newest first, whatever the page;
// the total still counts every match. One row is read whole by its id.
TEST_F(StoreIT, MessageLogPagesFromAKeyAndOneRow) {
  std::vector<int64_t> ids;  // by channel id 0..29, sources a and b in turn
  for (int i = 0; i < 30; ++i) {
    model::MessageLog ml{};
    ml.ChannelID = i;
    ml.Source = i % 2 ? "b" : "a";
    ml.Event = "e";
    ml.Payload = R"({"i":)" + std::to_string(i) + "}";
    ml.Content = std::string(1000, 'c');
    ml.Status = "pending";
    ASSERT_TRUE(st_->CreateMessageLog(kBg, ml));
    ids.push_back(ml.ID);
  }
  auto before = [&](int channel, std::string source = "", int64_t page = 0, int64_t size = 5) {
    MessageLogFilter f = Filter(std::move(source), "", "", page, size);
    f.BeforeID = channel < 0 ? 0 : ids[channel];
    return f;
  };
  struct Case {
    MessageLogFilter f;
    std::vector<int64_t> channels;  // of the page, in order
    int64_t total;
  } cases[] = {
      {before(10), {9, 8, 7, 6, 5}, 30},
      {before(10, "", 7), {9, 8, 7, 6, 5}, 30},  // page skips nothing after a key
      {before(10, "b"), {9, 7, 5, 3, 1}, 15},
      {before(3, "a"), {2, 0}, 15},
      {before(0), {}, 30},
      {before(-1, "", 2), {24, 23, 22, 21, 20}, 30},  // no key: pages as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f.Source + " before " + std::to_string(c.f.BeforeID));
    auto p = st_->ListMessageLogs(kBg, c.f);
    ASSERT_TRUE(p) << p.error().message;
    std::vector<int64_t> got;
    for (const auto& l : p->Logs) got.push_back(l.ChannelID);
    EXPECT_EQ(got, c.channels);
    EXPECT_EQ(p->Total, c.total);
  }

  auto one = st_->GetMessageLog(kBg, ids[4]);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->ChannelID, 4);
  EXPECT_EQ(one->Content, std::string(1000, 'c'));
  EXPECT_EQ(one->Payload, R"({"i":4})");
  ExpectNoRows(
      st_->GetMessageLog(kBg, ids.back() + 1000),
      "get message_log " + std::to_string(ids.back() + 1000) + ": sql: no rows in result set");
}

// The purge deletes old rows that are no longer pending, oldest first, a batch at a time;
// purges running at once delete each row once between them.
TEST_F(StoreIT, PurgeDeletesOldFinishedRowsOnly) {
  struct Row {
    const char* status;
    int days_old;
    bool purged;
  };
  const Row rows[] = {{"sent", 3, true},  {"failed", 3, true},   {"sent", 2, true},
                      {"sent", 2, true},  {"failed", 2, true},   {"sent", 2, true},
                      {"sent", 2, true},  {"pending", 5, false}, {"pending", 2, false},
                      {"sent", 0, false}, {"failed", 0, false}};
  std::vector<std::pair<int64_t, bool>> ids;
  for (const Row& r : rows) {
    model::MessageLog ml{};
    ml.Source = "s";
    ml.Payload = "{}";
    ml.Status = r.status;
    ASSERT_TRUE(st_->CreateMessageLog(kBg, ml));
    ASSERT_TRUE(st_->DB().Exec(
        kBg, "UPDATE message_log SET created_at = NOW(6) - INTERVAL ? DAY WHERE id = ?",
        {int64_t{r.days_old}, ml.ID}));
    ids.emplace_back(ml.ID, r.purged);
  }
  const auto day = std::chrono::hours(24);
  // Oldest first: the two rows of three days.
  auto first = st_->PurgeMessageLogs(kBg, day, 2);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, 2);
  EXPECT_EQ(Count("message_log WHERE id IN (" + std::to_string(ids[0].first) + ", " +
                  std::to_string(ids[1].first) + ")"),
            0);

  std::atomic<int64_t> purged{0};
  std::vector<std::thread> purgers;
  for (int i = 0; i < 3; ++i) {
    purgers.emplace_back([&] {
      for (;;) {
        auto n = st_->PurgeMessageLogs(kBg, day, 2);
        ASSERT_TRUE(n) << n.error().message;
        if (*n == 0) return;
        purged += *n;
      }
    });
  }
  for (auto& t : purgers) t.join();
  EXPECT_EQ(purged.load(), 5);
  for (const auto& [id, gone] : ids) {
    EXPECT_EQ(Count("message_log WHERE id = " + std::to_string(id)), gone ? 0 : 1) << id;
  }
  auto none = st_->PurgeMessageLogs(kBg, day, 1000);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace store::it

// The group commit of pending rows against the real MariaDB test server, in a private database
// (notify_engine_rows_it) built from db/schema.sql: concurrent callers each get the ids of
// their own rows, and a row the database refuses fails only its caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/internal.h"
#include "support/test_servers.h"

namespace engine::internal {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDatabase = "notify_engine_rows_it";
const base::Ctx kBg = base::Ctx::Background();

model::MessageLog Row(int64_t channel, std::string payload) {
  model::MessageLog r;
  r.RuleID = 7;
  r.ChannelID = channel;
  r.Source = "src";
  r.Event = "evt";
  r.Payload = std::move(payload);
  r.Content = "content of " + r.Payload;
  r.Status = "pending";
  return r;
}

class LeasedRowsIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(testsupport::CreateSchemaDatabase(kDatabase));
  }

  void SetUp() override {
    auto s = store::NewStore(testsupport::TestDatabase(kDatabase), 40);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    auto clear = store_->DB().Exec(kBg, "DELETE FROM message_log");
    ASSERT_TRUE(clear) << clear.error().message;
  }

  // id -> "channel payload content status leased" of every row.
  std::map<int64_t, std::string> Stored() {
    std::map<int64_t, std::string> out;
    auto rows = store_->DB().Query(
        kBg,
        "SELECT id, CONCAT_WS(' ', channel_id, payload, content, status, lease_until IS NOT "
        "NULL) FROM message_log");
    EXPECT_TRUE(rows) << rows.error().message;
    for (size_t i = 0; rows && i < rows->size(); ++i) {
      out[(*rows)[i].cell(0).i] = (*rows)[i].cell(1).s;
    }
    return out;
  }

  static std::string Expected(const model::MessageLog& r) {
    return std::to_string(r.ChannelID) + " " + r.Payload + " " + r.Content + " pending 1";
  }

  // Holds the table locked from a connection of its own, so that callers that arrive meanwhile
  // queue behind a leader that waits for the table; Release lets them through.
  struct TableLock {
    std::unique_ptr<sql::DB> db;
    void Hold() {
      sql::Options o;
      static_cast<sql::Settings&>(o) = testsupport::TestDatabase(kDatabase);
      o.max_open = 1;
      auto d = sql::DB::Open(o);
      ASSERT_TRUE(d) << d.error().message;
      db = std::move(*d);
      ASSERT_TRUE(db->Exec(kBg, "LOCK TABLES message_log WRITE"));
    }
    void Release() { ASSERT_TRUE(db->Exec(kBg, "UNLOCK TABLES")); }
  };

  std::unique_ptr<store::Store> store_;
};

TEST_F(LeasedRowsIT, ConcurrentCallersGetTheIdsOfTheirOwnRows) {
  // Statement bounds: groups of many callers; groups of two rows at most, and callers with
  // three rows too large for one statement (written one INSERT per row in a transaction).
  for (size_t bound : {size_t{1} << 20, size_t{700}}) {
    SCOPED_TRACE(bound);
    ASSERT_TRUE(store_->DB().Exec(kBg, "DELETE FROM message_log"));
    LeasedRowBatcher batcher(store_.get(), "it" + std::to_string(bound));
    constexpr int kThreads = 12, kCalls = 20;
    std::vector<std::vector<std::vector<model::MessageLog>>> written(kThreads);
    std::atomic<int> failures{0};
    TableLock lock;
    ASSERT_NO_FATAL_FAILURE(lock.Hold());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int c = 0; c < kCalls; ++c) {
          std::vector<model::MessageLog> rows;
          for (int k = 0; k <= (t + c) % 3; ++k) {
            rows.push_back(Row(100 * t + k, "t" + std::to_string(t) + "c" + std::to_string(c) +
                                                "r" + std::to_string(k)));
          }
          if (!batcher.Write(rows, 60s, bound)) ++failures;
          written[t].push_back(std::move(rows));
        }
      });
    }
    std::this_thread::sleep_for(100ms);  // let callers queue behind the waiting leader
    ASSERT_NO_FATAL_FAILURE(lock.Release());
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);

    std::map<int64_t, std::string> stored = Stored();
    std::set<int64_t> ids;
    size_t count = 0;
    for (const auto& calls : written) {
      for (const auto& rows : calls) {
        for (const model::MessageLog& r : rows) {
          ++count;
          ids.insert(r.ID);
          EXPECT_EQ(stored[r.ID], Expected(r)) << "id " << r.ID;
        }
      }
    }
    EXPECT_EQ(ids.size(), count);
    EXPECT_EQ(stored.size(), count);
  }
}

TEST_F(LeasedRowsIT, RowTheDatabaseRefusesFailsOnlyItsCaller) {
  LeasedRowBatcher batcher(store_.get(), "bad");
  TableLock lock;
  ASSERT_NO_FATAL_FAILURE(lock.Hold());
  // The first caller leads and waits for the table; the others queue behind it and are
  // written as one group, which the bad row fails as a whole.
  std::vector<std::vector<model::MessageLog>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back({Row(i, "good" + std::to_string(i)), Row(i + 50, "also" + std::to_string(i))});
  }
  calls[3][1].Source = "\xff\xfe";  // not UTF-8: Error 1366
  std::vector<base::Status> results(calls.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = batcher.Write(calls[i], 60s, size_t{1} << 20); });
    if (i == 0) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_NO_FATAL_FAILURE(lock.Release());
  for (auto& th : threads) th.join();

  std::map<int64_t, std::string> stored = Stored();
  size_t good = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      ASSERT_FALSE(results[i]);
      EXPECT_TRUE(results[i].error().message.starts_with(
          "create message_log: Error 1366 (22007): Incorrect string value"))
          << results[i].error().message;
      EXPECT_FALSE(results[i].error().IsUnavailable());
      continue;
    }
    ASSERT_TRUE(results[i]) << results[i].error().message;
    for (const model::MessageLog& r : calls[i]) {
      EXPECT_EQ(stored[r.ID], Expected(r));
      ++good;
    }
  }
  // Written once each; nothing of the refused caller, not even its good row.
  EXPECT_EQ(stored.size(), good);
}

}  // namespace
}  // namespace engine::internal

// Against a real MariaDB: the test server from scripts/servers.sh (private database
// notify_sql_it) and, for the outage case, a private server started and stopped here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "sql/sql.h"
#include "support/environment.h"
#include "support/mariadb_server.h"
#include "support/test_servers.h"

namespace sql {
namespace {

Options TestOptions(std::string database) {
  Options o;
  static_cast<Settings&>(o) = testsupport::TestDatabase(std::move(database));
  return o;
}

const base::Ctx kBg = base::Ctx::Background();

// Only whether a statement failed, and how.
template <class T>
Status Outcome(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// A cell with its kind, for comparing cells read two ways.
std::string CellText(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::Null:
      return "NULL";
    case Cell::Kind::Int:
      return "int " + std::to_string(c.i);
    case Cell::Kind::Uint:
      return "uint " + std::to_string(static_cast<uint64_t>(c.i));
    case Cell::Kind::Text:
      return "text " + c.s;
    case Cell::Kind::DateTime:
      return "datetime " + std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
             std::to_string(c.day) + " " + std::to_string(c.hour) + ":" + std::to_string(c.minute) +
             ":" + std::to_string(c.second) + "." + std::to_string(c.micro);
  }
  return "?";
}

class SqlIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto admin = DB::Open(TestOptions(""));
    ASSERT_TRUE(admin) << admin.error().message;
    ASSERT_TRUE((*admin)->Exec(kBg, "DROP DATABASE IF EXISTS notify_sql_it"));
    ASSERT_TRUE((*admin)->Exec(kBg,
                               "CREATE DATABASE notify_sql_it CHARACTER SET utf8mb4 COLLATE "
                               "utf8mb4_bin"));
  }

  void SetUp() override {
    auto db = DB::Open(TestOptions("notify_sql_it"));
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec(kBg, "DROP TABLE IF EXISTS item"));
    auto r = db_->Exec(kBg,
                       "CREATE TABLE item (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
                       "name VARCHAR(64) NOT NULL, note MEDIUMTEXT NULL, n INT NOT NULL DEFAULT 0, "
                       "at DATETIME(6) NULL, UNIQUE KEY uk_item_name (name)) ENGINE=InnoDB");
    ASSERT_TRUE(r) << r.error().message;
  }

  int64_t Count() {
    auto rows = db_->Query(kBg, "SELECT COUNT(*) FROM item");
    EXPECT_TRUE(rows);
    int64_t n = -1;
    EXPECT_TRUE((*rows)[0].ScanAt(0, &n));
    return n;
  }

  std::unique_ptr<DB> db_;
};

TEST_F(SqlIT, RoundTripOfValues) {
  std::string big(200000, 'x');  // longer than any first guess of a buffer
  std::string emoji = "caf\xc3\xa9 \xf0\x9f\x9a\x80 <&>";
  auto a = db_->Exec(kBg, "INSERT INTO item (name, note, n, at) VALUES (?, ?, ?, ?)",
                     {"a", emoji, -5, "2024-02-29 23:59:58.123456"});
  ASSERT_TRUE(a) << a.error().message;
  auto b = db_->Exec(kBg, "INSERT INTO item (name, note, n, at) VALUES (?, ?, ?, ?)",
                     {"b", nullptr, int64_t{2147483647}, nullptr});
  ASSERT_TRUE(b) << b.error().message;
  auto c = db_->Exec(kBg, "INSERT INTO item (name, note) VALUES (?, ?)", {"", big});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_GT(a->last_insert_id, 0);
  EXPECT_EQ(b->last_insert_id, a->last_insert_id + 1);
  EXPECT_EQ(a->rows_affected, 1);

  auto rows = db_->Query(kBg, "SELECT * FROM item ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->columns(), (std::vector<std::string>{"id", "name", "note", "n", "at"}));
  std::string name;
  std::optional<std::string> note;
  int64_t n = 0, id = 0;
  base::Time at;
  Row r0 = (*rows)[0];
  ASSERT_TRUE(r0.Scan("id", &id));
  ASSERT_TRUE(r0.Scan("note", &note));
  ASSERT_TRUE(r0.Scan("n", &n));
  ASSERT_TRUE(r0.Scan("at", &at));
  EXPECT_EQ(id, a->last_insert_id);
  EXPECT_EQ(note, emoji);
  EXPECT_EQ(n, -5);
  EXPECT_EQ(at, base::Time::FromLocal(2024, 2, 29, 23, 59, 58, 123456000));
  Row r1 = (*rows)[1];
  ASSERT_TRUE(r1.Scan("note", &note));
  ASSERT_TRUE(r1.Scan("n", &n));
  EXPECT_FALSE(note.has_value());
  EXPECT_EQ(n, 2147483647);
  EXPECT_FALSE(r1.Scan("at", &at));  // NULL into a date-time fails
  Row r2 = (*rows)[2];
  ASSERT_TRUE(r2.Scan("name", &name));
  ASSERT_TRUE(r2.Scan("note", &note));
  EXPECT_EQ(name, "");
  EXPECT_EQ(note, big);

  // The same statement again on a cached prepared statement, with other arguments.
  auto one = db_->Query(kBg, "SELECT name FROM item WHERE n = ?", {-5});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].cell(0).s, "a");
  auto none = db_->Query(kBg, "SELECT name FROM item WHERE n = ?", {12345});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SqlIT, ErrorTextsAndKinds) {
  ASSERT_TRUE(db_->Exec(kBg, "INSERT INTO item (name) VALUES (?)", {"dup"}));
  auto dup = db_->Exec(kBg, "INSERT INTO item (name) VALUES (?)", {"dup"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message,
            "Error 1062 (23000): Duplicate entry 'dup' for key 'uk_item_name'");
  EXPECT_TRUE(dup.error().IsConflict());
  auto args = db_->Exec(kBg, "INSERT INTO item (name, n) VALUES (?, ?)", {"x"});
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message, "sql: expected 2 arguments, got 1");
  auto syntax = db_->Query(kBg, "SELECT FROM item");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().message.starts_with("Error 1064 (42000): You have an error"))
      << syntax.error().message;
  EXPECT_TRUE(syntax.error().IsInternal());
  // Values the server refuses fail the same way every time: never worth another try.
  for (std::string bad : {std::string("\xff\xfe"), std::string(65, 'n')}) {
    auto refused = db_->Exec(kBg, "INSERT INTO item (name) VALUES (?)", {bad});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().IsInvalid()) << refused.error().message;
  }
  // A failed statement leaves the connection usable.
  EXPECT_EQ(Count(), 1);

  base::Ctx ctx = base::Ctx::WithCancel();
  ctx.Cancel();
  auto cancelled = db_->Query(ctx, "SELECT 1");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "context canceled");
  EXPECT_TRUE(cancelled.error().IsUnavailable());
}

TEST_F(SqlIT, OpenFailsOnBadCredentials) {
  Options o = TestOptions("notify_sql_it");
  o.password = "wrong";
  auto db = DB::Open(o);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message.starts_with("Error 1045 (28000): Access denied for user"))
      << db.error().message;
  o = TestOptions("notify_sql_it");
  o.port = 1;  // nothing listens there
  db = DB::Open(o);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message.starts_with("Error 2002 (HY000): ")) << db.error().message;
  EXPECT_TRUE(db.error().IsUnavailable());
}

TEST_F(SqlIT, TransactionCommitsOrRollsBackOnEveryPath) {
  {
    auto tx = db_->Begin(kBg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO item (name) VALUES (?)", {"kept"}));
    ASSERT_TRUE(tx->Commit());
    EXPECT_TRUE(tx->Rollback());  // after a commit: nothing happens
    EXPECT_FALSE(tx->Exec("INSERT INTO item (name) VALUES (?)", {"late"}));
  }
  {
    // Leaving the scope without a commit rolls back.
    auto tx = db_->Begin(kBg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO item (name) VALUES (?)", {"dropped1"}));
    auto dup = tx->Exec("INSERT INTO item (name) VALUES (?)", {"kept"});
    ASSERT_FALSE(dup);
  }
  try {
    auto tx = db_->Begin(kBg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO item (name) VALUES (?)", {"dropped2"}));
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  {
    base::Ctx ctx = base::Ctx::WithCancel();
    auto tx = db_->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO item (name) VALUES (?)", {"dropped3"}));
    ctx.Cancel();
    auto next = tx->Exec("INSERT INTO item (name) VALUES (?)", {"dropped4"});
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message, "context canceled");
    auto commit = tx->Commit();
    ASSERT_FALSE(commit);
  }
  auto rows = db_->Query(kBg, "SELECT name FROM item ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].cell(0).s, "kept");
  // Every connection came back to the pool.
  EXPECT_EQ(db_->stats().open, db_->stats().idle);
}

TEST_F(SqlIT, PoolKeepsItsLimits) {
  Options o = TestOptions("notify_sql_it");
  o.idle_grace_ms = 200;
  auto db = DB::Open(o);
  ASSERT_TRUE(db);
  std::atomic<int> max_seen{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&] {
      auto r = (*db)->Query(kBg, "SELECT SLEEP(0.05)");
      if (!r) ++failures;
      int open = (*db)->stats().open;
      int prev = max_seen.load();
      while (open > prev && !max_seen.compare_exchange_weak(prev, open)) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(max_seen.load(), 25);
  EXPECT_GE(max_seen.load(), 2);
  DB::Stats s = (*db)->stats();
  EXPECT_EQ(s.open, s.idle);
  // Connections beyond the five idle ones are closed once they have rested a while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((*db)->stats().idle > 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  s = (*db)->stats();
  EXPECT_EQ(s.open, s.idle);
  EXPECT_LE(s.idle, 5);

  // A caller waiting for a connection gives up when its Ctx is cancelled.
  o.max_open = 1;
  auto one = DB::Open(o);
  ASSERT_TRUE(one);
  auto tx = (*one)->Begin(kBg);  // holds the only connection
  ASSERT_TRUE(tx);
  base::Ctx ctx = base::Ctx::WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto waited = (*one)->Query(ctx, "SELECT 1");
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "context canceled");
  ASSERT_TRUE(tx->Rollback());
  EXPECT_TRUE((*one)->Query(kBg, "SELECT 1"));
  ASSERT_TRUE((*one)->Close());
  auto closed = (*one)->Query(kBg, "SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "sql: database is closed");
}

// With several nodes the pool connects to the first that answers, and a node list that cannot
// be read is refused at once.
TEST_F(SqlIT, SeveralNodesConnectToTheFirstThatAnswers) {
  Options o = TestOptions("notify_sql_it");
  const std::string good = o.host + ":" + std::to_string(o.port);
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  o.hosts = {closed, good};
  auto db = DB::Open(o);
  ASSERT_TRUE(db) << db.error().message;
  auto r = (*db)->Query(kBg, "SELECT @@port AS p");
  ASSERT_TRUE(r) << r.error().message;
  int64_t port = 0;
  ASSERT_TRUE((*r)[0].Scan("p", &port));
  EXPECT_EQ(port, o.port);

  o.hosts = {closed};
  auto none = DB::Open(o);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().IsUnavailable()) << none.error().message;

  for (const char* bad : {"127.0.0.1:x", ":3306", "127.0.0.1:70000"}) {
    o.hosts = {good, bad};
    auto refused = DB::Open(o);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().message.find("database.hosts: "), std::string::npos)
        << refused.error().message;
  }
}

// A statement outside a transaction that lost a deadlock had no effect and is sent again: the
// row is there exactly once.
TEST_F(SqlIT, DeadlockedStatementIsSentAgain) {
  auto db = DB::Open(TestOptions("notify_sql_it"));
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE((*db)->Exec(kBg, "CREATE TABLE IF NOT EXISTS dl (id INT PRIMARY KEY, n INT)"));
  ASSERT_TRUE((*db)->Exec(kBg, "DELETE FROM dl"));
  ASSERT_TRUE((*db)->Exec(kBg, "INSERT INTO dl VALUES (1, 0), (2, 0)"));
  // A transaction holds row 1 and then asks for row 2 while the statement holds row 2 and asks
  // for row 1: InnoDB picks one of them as the victim.
  auto tx = (*db)->Begin(kBg);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("UPDATE dl SET n = n + 1 WHERE id = 1"));
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto r = tx->Exec("UPDATE dl SET n = n + 1 WHERE id = 2");
    if (r) (void)tx->Commit();
  });
  auto r = (*db)->Exec(kBg, "UPDATE dl SET n = n + 10 WHERE id IN (2, 1) ORDER BY id DESC");
  other.join();
  ASSERT_TRUE(r) << r.error().message;
  auto rows = (*db)->Query(kBg, "SELECT SUM(n) AS s FROM dl");
  ASSERT_TRUE(rows);
  int64_t sum = 0;
  ASSERT_TRUE((*rows)[0].Scan("s", &sum));
  // The statement's +10 on both rows, once; the transaction's +1s only if it won.
  EXPECT_TRUE(sum == 20 || sum == 22) << sum;
}

TEST_F(SqlIT, KilledConnectionIsReplaced) {
  auto connection_id = [](DB& db) -> Result<int64_t> {
    auto r = db.Query(kBg, "SELECT CONNECTION_ID()");
    if (!r) return std::unexpected(r.error());
    int64_t id = 0;
    if (auto st = (*r)[0].ScanAt(0, &id); !st) return std::unexpected(st.error());
    return id;
  };
  // A connection that rested past the check is replaced before use; one killed right after it
  // was handed back fails the next write, or inline query (which may write), with a connection
  // error (a read runs once more on a new connection), and the statement after that runs on a
  // new connection.
  auto exec = [](DB& db) { return Outcome(db.Exec(kBg, "DO 1")); };
  auto query_inline = [](DB& db) { return Outcome(db.QueryInline(kBg, "SELECT 1", {})); };
  struct Case {
    const char* name;
    int check_after_ms;
    std::function<Status(DB&)> next_fails;  // none: the next statement succeeds
  };
  for (const Case& c : {Case{"rested", 50, nullptr}, Case{"read just handed back", 60000, nullptr},
                        Case{"write just handed back", 60000, exec},
                        Case{"inline query just handed back", 60000, query_inline}}) {
    SCOPED_TRACE(c.name);
    Options o = TestOptions("notify_sql_it");
    o.max_idle = 1;
    o.alive_check_after_ms = c.check_after_ms;
    auto db = DB::Open(o);
    ASSERT_TRUE(db);
    auto id = connection_id(**db);
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(db_->Exec(kBg, "KILL CONNECTION " + std::to_string(*id)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (c.next_fails) {
      Status write = c.next_fails(**db);
      ASSERT_FALSE(write);
      EXPECT_TRUE(write.error().IsUnavailable()) << write.error().message;
    }
    auto next = connection_id(**db);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_NE(*id, *next);
    EXPECT_EQ((*db)->stats().open, 1);
  }
}

// A statement the server does not answer in time is given up with a connection error; the
// pool then serves the next one on a fresh connection.
TEST_F(SqlIT, StatementTimeOutGivesUpTheConnection) {
  Options o = TestOptions("notify_sql_it");
  o.statement_timeout = std::chrono::seconds(1);
  auto db = DB::Open(o);
  ASSERT_TRUE(db) << db.error().message;
  auto slow = (*db)->Exec(kBg, "DO SLEEP(3)");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().IsUnavailable()) << slow.error().message;
  EXPECT_TRUE((*db)->Query(kBg, "SELECT 1"));
  EXPECT_EQ((*db)->stats().open, 1);
}

TEST_F(SqlIT, CachedStatementSeesAlteredTable) {
  Options o = TestOptions("notify_sql_it");
  o.max_idle = 1;
  o.max_open = 1;
  auto db = DB::Open(o);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec(kBg, "INSERT INTO item (name) VALUES (?)", {"r"}));
  auto before = (*db)->Query(kBg, "SELECT * FROM item WHERE name = ?", {"r"});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->columns().size(), 5u);
  ASSERT_TRUE(db_->Exec(kBg, "ALTER TABLE item ADD COLUMN extra INT NOT NULL DEFAULT 7"));
  auto after = (*db)->Query(kBg, "SELECT * FROM item WHERE name = ?", {"r"});
  ASSERT_TRUE(after) << after.error().message;
  ASSERT_EQ(after->columns().size(), 6u);
  EXPECT_EQ(after->columns()[5], "extra");
  int64_t extra = 0;
  ASSERT_TRUE((*after)[0].Scan("extra", &extra));
  EXPECT_EQ(extra, 7);
}

// Arguments written into the text must arrive as the same bytes as bound ones, whatever the
// server's escaping mode, and a ? counts only outside quotes.
TEST_F(SqlIT, InlineArgumentsArriveAsTheirBytes) {
  Options o = TestOptions("notify_sql_it");
  o.max_open = 1;  // one connection, so that the session's mode applies to every statement
  auto db = DB::Open(o);
  ASSERT_TRUE(db) << db.error().message;
  const std::vector<std::string> texts = {"plain",
                                          "it's \"quoted\"",
                                          "back\\slash \\' \\",
                                          std::string("nul\0byte\x1a\r\n", 14),
                                          "caf\xc3\xa9 \xf0\x9f\x9a\x80 ? ?",
                                          ""};
  for (const char* mode : {"", "NO_BACKSLASH_ESCAPES,ANSI_QUOTES"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE((*db)->Exec(kBg, "DELETE FROM item"));
    ASSERT_TRUE((*db)->Exec(kBg, std::string("SET SESSION sql_mode = '") + mode + "'"));
    std::string query = "INSERT INTO item (name, note, n) VALUES ";
    std::vector<Arg> args;
    std::vector<std::string> names;
    for (size_t i = 0; i < texts.size(); ++i) names.push_back("name '?' " + std::to_string(i));
    for (size_t i = 0; i < texts.size(); ++i) {
      query += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
      args.insert(args.end(), {Arg(names[i]), Arg(texts[i]), Arg(-static_cast<int64_t>(i))});
    }
    query += ", (CONCAT('lit ?', ?), ?, ?)";
    args.insert(args.end(), {Arg("x"), Arg(nullptr), Arg(int64_t{-2147483648})});
    auto r = (*db)->ExecInline(kBg, query, args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->rows_affected, static_cast<int64_t>(texts.size()) + 1);
    EXPECT_GT(r->last_insert_id, 0);  // the first row's

    auto rows = (*db)->Query(kBg, "SELECT name, note, n FROM item ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), texts.size() + 1);
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ((*rows)[i].cell(0).s, names[i]);
      EXPECT_EQ((*rows)[i].cell(1).s, texts[i]) << i;
      EXPECT_EQ((*rows)[i].cell(2).i, -static_cast<int64_t>(i));
    }
    EXPECT_EQ((*rows)[texts.size()].cell(0).s, "lit ?x");
    EXPECT_EQ((*rows)[texts.size()].cell(1).kind, Cell::Kind::Null);
    EXPECT_EQ((*rows)[texts.size()].cell(2).i, -2147483648);

    // The texts again, in a statement that returns the rows it writes, where the server has
    // one: they come back as their bytes, each with its own row (matched by n, since the order
    // of the rows RETURNING gives is not documented).
    const bool returning = (*db)->server().InsertReturning();
    if (returning) {
      std::string insert = "INSERT INTO item (name, note, n, at) VALUES ";
      std::vector<Arg> values;
      std::vector<std::string> again, at;
      for (size_t i = 0; i < texts.size(); ++i) {
        again.push_back("again '?' " + std::to_string(i));
        at.push_back("2024-02-29 23:59:58." + std::to_string(123450 + i));
      }
      for (size_t i = 0; i < texts.size(); ++i) {
        insert += i == 0 ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
        values.insert(values.end(), {Arg(again[i]), Arg(texts[i]), Arg(100 + i), Arg(at[i])});
      }
      insert += " RETURNING id, note, n, at";
      auto back = (*db)->QueryInline(kBg, insert, values);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(back->columns(), (std::vector<std::string>{"id", "note", "n", "at"}));
      ASSERT_EQ(back->size(), texts.size());
      for (size_t r = 0; r < back->size(); ++r) {
        int64_t n = 0;
        ASSERT_TRUE((*back)[r].Scan("n", &n));
        ASSERT_TRUE(n >= 100 && n < 100 + static_cast<int64_t>(texts.size())) << n;
        const size_t i = static_cast<size_t>(n - 100);
        EXPECT_EQ((*back)[r].cell(1).s, texts[i]) << i;
        base::Time written;
        ASSERT_TRUE((*back)[r].Scan("at", &written));
        EXPECT_EQ(written, base::Time::FromLocal(2024, 2, 29, 23, 59, 58,
                                                 static_cast<int>(123450 + i) * 1000));
        auto same = (*db)->Query(kBg, "SELECT id FROM item WHERE name = ?", {again[i]});
        ASSERT_TRUE(same && same->size() == 1);
        EXPECT_EQ((*back)[r].cell(0).i, (*same)[0].cell(0).i) << i;
      }
    }

    // Each text as a literal and as a match, read over the text protocol.
    for (size_t i = 0; i < texts.size(); ++i) {
      std::vector<Arg> twice = {Arg(texts[i]), Arg(texts[i])};
      auto got = (*db)->QueryInline(kBg, "SELECT ? AS t, COUNT(*) FROM item WHERE note = ?", twice);
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].cell(0).s, texts[i]) << i;
      EXPECT_EQ((*got)[0].cell(1).i, returning ? 2 : 1) << i;
    }
    // Every row and type reads as over the binary protocol: NULL, signed and unsigned
    // integers, texts, date-times of each precision and dates.
    const std::string every =
        "SELECT *, CAST(? AS UNSIGNED) AS u, CAST(? AS UNSIGNED) AS small_u, CAST(at AS DATE) AS "
        "d, CAST(at AS DATETIME(3)) AS ms, CAST(at AS DATETIME) AS s FROM item ORDER BY id";
    std::vector<Arg> every_args = {Arg("18446744073709551615"), Arg("7")};
    auto binary = (*db)->Query(kBg, every, every_args);
    auto text = (*db)->QueryInline(kBg, every, every_args);
    ASSERT_TRUE(binary) << binary.error().message;
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->columns(), binary->columns());
    ASSERT_EQ(text->size(), binary->size());
    for (size_t r = 0; r < text->size(); ++r) {
      for (size_t col = 0; col < text->columns().size(); ++col) {
        SCOPED_TRACE("row " + std::to_string(r) + " column " + text->columns()[col]);
        EXPECT_EQ(CellText((*text)[r].cell(col)), CellText((*binary)[r].cell(col)));
      }
    }
    EXPECT_EQ((*text)[0].cell(5).kind, Cell::Kind::Uint);
  }
  ASSERT_TRUE((*db)->Exec(kBg, "SET SESSION sql_mode = DEFAULT"));

  auto args = (*db)->ExecInline(kBg, "UPDATE item SET note = '?' WHERE n = ?", {});
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message, "sql: expected 1 arguments, got 0");
  std::vector<Arg> dup = {Arg("name '?' 0")};
  auto conflict = (*db)->ExecInline(kBg, "INSERT INTO item (name) VALUES (?)", dup);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().IsConflict()) << conflict.error().message;
  std::vector<Arg> bad = {Arg("\xff\xfe")};
  auto refused = (*db)->ExecInline(kBg, "INSERT INTO item (name) VALUES (?)", bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsInvalid()) << refused.error().message;
  // The inline query fails with the same texts and kinds, also when the server refuses a row
  // after it has returned the ones before it; the statement wrote none of them.
  auto query_args = (*db)->QueryInline(kBg, "SELECT note FROM item WHERE n = ?", {});
  ASSERT_FALSE(query_args);
  EXPECT_EQ(query_args.error().message, "sql: expected 1 arguments, got 0");
  auto syntax = (*db)->QueryInline(kBg, "SELECT FROM item", {});
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().message.starts_with("Error 1064 (42000): You have an error"))
      << syntax.error().message;
  if ((*db)->server().InsertReturning()) {
    const int64_t before = Count();
    std::vector<Arg> second_bad = {Arg("fine"), Arg("\xff\xfe")};
    auto refused_row = (*db)->QueryInline(
        kBg, "INSERT INTO item (name) VALUES (?), (?) RETURNING id, name", second_bad);
    ASSERT_FALSE(refused_row);
    EXPECT_TRUE(refused_row.error().IsInvalid()) << refused_row.error().message;
    std::vector<Arg> second_dup = {Arg("fine"), Arg("name '?' 1")};
    auto dup_row = (*db)->QueryInline(
        kBg, "INSERT INTO item (name) VALUES (?), (?) RETURNING id, name", second_dup);
    ASSERT_FALSE(dup_row);
    EXPECT_TRUE(dup_row.error().IsConflict()) << dup_row.error().message;
    EXPECT_EQ(Count(), before);
  }
  // The failures left the connection usable.
  std::vector<Arg> upd = {Arg("changed"), Arg(0)};
  auto changed = (*db)->ExecInline(kBg, "UPDATE item SET note = ? WHERE n = ?", upd);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->rows_affected, 1);
  std::vector<Arg> zero = {Arg(0)};
  auto read = (*db)->QueryInline(kBg, "SELECT note FROM item WHERE n = ?", zero);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].cell(0).s, "changed");
}

Result<std::unique_ptr<DB>> OpenWithin(const Options& o, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto db = DB::Open(o);
    if (db || std::chrono::steady_clock::now() > deadline) return db;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

TEST(SqlOutageIT, PoolRecoversAfterServerRestart) {
  testsupport::PrivateMariaDb server;
  server.Start();
  Options o;
  o.host = "127.0.0.1";
  o.port = server.port();
  o.user = "notify";
  o.password = "notify";
  auto db = OpenWithin(o, std::chrono::seconds(60));
  ASSERT_TRUE(db) << db.error().message;
  // Several idle connections, all of which the restart will kill.
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] { EXPECT_TRUE((*db)->Query(kBg, "SELECT SLEEP(0.05)")); });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_GE((*db)->stats().idle, 2);

  server.Stop();
  // The first call may take a connection handed back moments before the stop, which is not
  // checked and is lost; that loss gets the other idle ones checked, so the call after it finds
  // none alive and cannot connect.
  auto lost = (*db)->Query(kBg, "SELECT 1");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().IsUnavailable()) << lost.error().message;
  auto down = (*db)->Query(kBg, "SELECT 1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("Error 2002 (HY000)")) << down.error().message;
  EXPECT_TRUE(down.error().IsUnavailable());
  EXPECT_EQ((*db)->stats().idle, 0);

  server.Start();
  auto waiter = OpenWithin(o, std::chrono::seconds(60));  // wait until it accepts again
  ASSERT_TRUE(waiter) << waiter.error().message;
  // The pool that saw the outage serves the very next call.
  auto up = (*db)->Query(kBg, "SELECT 1");
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ((*up)[0].cell(0).i, 1);
}

}  // namespace
}  // namespace sql

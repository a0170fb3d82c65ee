// MySQL access on MariaDB Connector/C: a small connection pool, server-side prepared
// statements with `?` parameters, fully buffered results read by column name, and
// transactions.
//
// Pool: at most Options::max_open connections (25) exist at once and at most max_idle (5) are
// kept idle; connections are opened on demand. Idle connections beyond max_idle are closed once
// they have rested for idle_grace_ms, so a steady load reuses them instead of reconnecting. A
// connection that failed at the connection level (server gone, lost, killed) is dropped, and an
// idle connection whose peer closed it is noticed before reuse when it rested at least
// alive_check_after_ms or was handed back before another connection was lost, so the pool
// reconnects by itself once the server is back. A connection the server drops within that
// moment after its last use is replaced: a Query runs once more on another connection, any
// other statement fails with the connection error (Unavailable). Each connection uses utf8mb4, TCP,
// a connect time-out, read and write time-outs of Settings::statement_timeout, and no time-zone
// conversion: DATETIME values are read as the service's local time.
//
// Several nodes (Settings::hosts, e.g. a Galera cluster): connections go to one node at a time,
// the first in the list that answers and takes writes (checked once per new connection: not
// read-only and, on Galera, synced). When a connection to it is lost, or it refuses a statement
// because it cannot take writes now, the pool moves to the next node (in turn, each checked the
// same way) and drops the connections it still holds to the old one as they come back. A Query
// that failed because its node went away runs once more on the next node; a write that the
// server refused before running it (node not ready, read-only) is sent again there.
//
// Every statement outside a transaction that the server rolled back on a deadlock or a lock
// time-out (on Galera also a certification conflict, reported as a deadlock) is sent again, up
// to 5 times with a short random pause: it had no effect.
//
// Errors: the database's own text, e.g. "Error 1062 (23000): Duplicate entry 'ci' for key
// 'name'" (kind Conflict) or "Error 2013 (HY000): Lost connection to server during query"
// (kind Unavailable, as for every connection failure, lock time-out or read-only server); a
// single-row lookup that finds nothing fails with "sql: no rows in result set" (NoRows(), kind
// NotFound); a cancelled Ctx gives "context canceled" (Unavailable) before the next statement
// is sent, a closed pool "sql: database is closed" (Unavailable).
//
// All DB methods are safe for concurrent use; a Tx belongs to one caller at a time.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/time.h"

namespace sql {

using base::Result;
using base::Status;

inline constexpr std::string_view kNoRowsMessage = "sql: no rows in result set";

// The error of a single-row lookup that found nothing (kind NotFound).
inline base::Error NoRows() {
  return base::Error{std::string(kNoRowsMessage), base::ErrorKind::kNotFound};
}

// Where the database is and who connects: the database section of the configuration.
struct Settings {
  std::string host;
  int64_t port = 0;  // 0: the client library's default (3306)
  std::string user;
  std::string password;
  std::string database;
  // How long the server may take to answer a statement (and to take its request); past it the
  // connection is given up with a connection error (Unavailable), so that a server that hangs
  // holds no caller longer. Whole seconds, rounded up; 0: no limit.
  std::chrono::milliseconds statement_timeout{5000};
  // "host:port" of each node, in order of preference; when set, host and port above are not
  // used. A host without a port takes 3306.
  std::vector<std::string> hosts{};
};

// The settings and the pool's limits and time-outs, which the configuration does not set.
struct Options : Settings {
  int connect_timeout_sec = 5;
  int max_open = 25;
  int max_idle = 5;
  int idle_grace_ms = 1000;  // how long an idle connection beyond max_idle is kept
  // Idle connections that rested at least this long are checked (one poll() on the socket)
  // before reuse. One handed back moments ago is alive unless the server went away in that
  // moment, and then its statement fails with a connection error that drops it; skipping the
  // check saves a system call per statement under load. 0 checks every time.
  int alive_check_after_ms = 1000;
};

// One positional statement argument: NULL, a signed 64-bit integer or a text. A text argument
// borrows its bytes; they must stay alive until the call that takes the argument returns.
class Arg {
 public:
  enum class Kind { Null, Int, Text };

  Arg(std::nullptr_t) {}
  template <std::integral I>
  Arg(I i) : kind_(Kind::Int), int_(static_cast<int64_t>(i)) {}
  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Arg(const char* s) : kind_(Kind::Text), text_(s) {}
  // An absent optional text is NULL.
  Arg(const std::optional<std::string>& s) {
    if (s) kind_ = Kind::Text, text_ = *s;
  }
  // An absent optional integer is NULL.
  Arg(const std::optional<int64_t>& i) {
    if (i) kind_ = Kind::Int, int_ = *i;
  }

  Kind kind() const { return kind_; }
  int64_t int_value() const { return int_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_ = Kind::Null;
  int64_t int_ = 0;
  std::string_view text_;
};

using Args = std::span<const Arg>;

struct ExecResult {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;
};

// A value as the server returned it.
struct Cell {
  enum class Kind { Null, Int, Uint, Text, DateTime };
  Kind kind = Kind::Null;
  int64_t i = 0;  // Int; Uint holds the bits of an unsigned 64-bit value
  std::string s;  // Text
  // DateTime, broken down as stored (no zone).
  int16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t micro = 0;
};

// What a server says of itself in its greeting: its version text as the client library hands
// it over (e.g. "10.11.6-MariaDB-0+deb12u1"; a MariaDB server's "5.5.5-" prefix for old
// replicas is dropped), whether it is MariaDB, and the version as major*10000 + minor*100 +
// patch (0 when the text does not start with one).
struct ServerInfo {
  std::string version;
  int64_t number = 0;
  bool mariadb = false;

  // Whether INSERT ... RETURNING is understood: MariaDB 10.5 and later (MySQL has none).
  bool InsertReturning() const { return mariadb && number >= 100500; }
};

ServerInfo ParseServerVersion(std::string_view text);

class Rows;

// One row of a buffered result. Scan fills `out` from the named column (or index) with the
// conversions: integer column -> int64 (a text column must hold a decimal integer); any
// non-NULL column -> text (integers in decimal); DATETIME/TIMESTAMP/DATE -> base::Time in the
// local zone (the zero date gives the zero Time); nullable text and integers accept NULL. A NULL
// for a non-nullable target, or a column the result lacks, fails with a "sql: Scan error ..." text.
class Row {
 public:
  Row(const Rows* rows, size_t index) : rows_(rows), index_(index) {}

  bool Has(std::string_view column) const;
  const Cell& cell(size_t col) const;

  Status Scan(std::string_view column, int64_t* out) const;
  Status Scan(std::string_view column, std::string* out) const;
  Status Scan(std::string_view column, std::optional<std::string>* out) const;
  Status Scan(std::string_view column, base::Time* out) const;
  Status Scan(std::string_view column, std::optional<int64_t>* out) const;

  Status ScanAt(size_t col, int64_t* out) const;
  Status ScanAt(size_t col, std::string* out) const;
  Status ScanAt(size_t col, std::optional<std::string>* out) const;
  Status ScanAt(size_t col, base::Time* out) const;
  Status ScanAt(size_t col, std::optional<int64_t>* out) const;

 private:
  Result<size_t> Column(std::string_view column) const;
  const Rows* rows_;
  size_t index_;
};

// A fully read result set: column names and rows.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& columns() const { return columns_; }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  Row operator[](size_t i) const { return Row(this, i); }

  // Index of the first column with that name, if any.
  std::optional<size_t> Find(std::string_view column) const;

  // Rows are placed into records by column name; a result column that no field of `record`
  // takes fails the whole read: "missing destination name <column> in *<record>".
  Status RequireKnownColumns(std::initializer_list<std::string_view> fields,
                             std::string_view record) const;

 private:
  friend class Row;
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
};

class DB;
struct Conn;

// A transaction on one pooled connection, bound to the Ctx given to Begin: a cancelled Ctx
// fails the next statement or the commit. Destroying a Tx that was not committed rolls it
// back (on every path out, exceptions included); Rollback after Commit does nothing.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Result<ExecResult> Exec(std::string_view query, std::initializer_list<Arg> args = {});
  Result<ExecResult> Exec(std::string_view query, Args args);
  Result<Rows> Query(std::string_view query, std::initializer_list<Arg> args = {});
  Result<Rows> Query(std::string_view query, Args args);
  Status Commit();
  Status Rollback();

 private:
  friend class DB;
  Tx(DB* db, std::unique_ptr<Conn> conn, base::Ctx ctx);
  Status Check();
  void Finish();
  DB* db_;
  std::unique_ptr<Conn> conn_;
  base::Ctx ctx_;
  bool done_ = false;
};

class DB {
 public:
  // Builds the pool and pings the server once (opening the first connection).
  static Result<std::unique_ptr<DB>> Open(const Options& opts);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes idle connections now and busy ones when they are handed back; later calls fail
  // with "sql: database is closed".
  Status Close();

  Status Ping(const base::Ctx& ctx);
  Result<ExecResult> Exec(const base::Ctx& ctx, std::string_view query,
                          std::initializer_list<Arg> args = {});
  Result<ExecResult> Exec(const base::Ctx& ctx, std::string_view query, Args args);
  // Exec for statements whose text grows with the rows they carry (multi-row INSERT, one
  // UPDATE for many rows): the arguments are written into the text as literals (NULL, decimal
  // integers, texts quoted and escaped by the connection for its character set and the
  // server's escaping mode) and the text is sent as it is, so that each row count does not
  // leave a prepared statement behind on every connection. The same results, errors and
  // "sql: expected <n> arguments, got <m>" as Exec; a ? inside a quoted text or name is not a
  // placeholder.
  Result<ExecResult> ExecInline(const base::Ctx& ctx, std::string_view query, Args args);
  // Query for such statements, and for those that write and return rows (INSERT ... RETURNING):
  // the arguments are inlined as by ExecInline and the rows it returns are read as Query reads
  // them (the same cells and Scan conversions; no rows for a statement that returns none). The
  // same errors and kinds as ExecInline, also for a failure while the rows are read. It runs
  // once: unlike Query it is not tried again on another connection, since it may have written.
  Result<Rows> QueryInline(const base::Ctx& ctx, std::string_view query, Args args);
  Result<Rows> Query(const base::Ctx& ctx, std::string_view query,
                     std::initializer_list<Arg> args = {});
  Result<Rows> Query(const base::Ctx& ctx, std::string_view query, Args args);
  Result<Tx> Begin(const base::Ctx& ctx);

  struct Stats {
    int open = 0;  // connections that exist, busy or idle
    int idle = 0;
    uint64_t waits = 0;  // acquisitions since the start that had to wait for a free connection
  };
  Stats stats() const;

  // The server that the pool's most recently opened connection greeted (read at each connect,
  // with no statement sent): a server replaced by another version is seen once the pool has
  // reconnected to it.
  ServerInfo server() const;

 private:
  friend class Tx;
  struct Pool;
  explicit DB(const Options& opts);
  Result<std::unique_ptr<Conn>> Acquire(const base::Ctx& ctx);
  void Release(std::unique_ptr<Conn> conn);
  // run(conn) on one connection of the pool, which then goes back; the pool's error when no
  // connection can be had.
  template <class Run>
  auto OnConnection(const base::Ctx& ctx, Run run);
  // run(conn) for a statement outside a transaction, sent again when it had no effect.
  template <class Run>
  auto Autocommit(const base::Ctx& ctx, Run run);
  std::unique_ptr<Pool> pool_;
};

}  // namespace sql

// Internal to the sql module: one client connection with its cache of prepared statements.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/sql.h"

namespace sql {

struct Conn {
  MYSQL* mysql = nullptr;
  // Prepared statements of this connection by query text; they die with the connection.
  std::unordered_map<std::string, MYSQL_STMT*> stmts;
  // Set after a connection-level failure: the pool closes the connection instead of keeping it.
  bool bad = false;
  // Set when the last statement failed because its cached form no longer matches its table
  // (the table was altered since it was prepared); nothing was read, and it may run again.
  bool metadata_changed = false;
  // Set when the pool handed it out without checking that the server still holds it.
  bool unchecked = false;
  // The node it is connected to (index into the pool's nodes) and the pool's generation of
  // nodes when it was opened: one of an older generation is not reused.
  size_t node = 0;
  uint64_t generation = 0;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
};

// One node of the pool.
struct Node {
  std::string host;
  int64_t port = 0;
};

// The nodes of the settings: hosts, else host and port.
Result<std::vector<Node>> NodesOf(const Settings& s);

// Opens a new connection to one node with the pool's settings. check: also make sure the node
// takes writes (not read-only; on Galera, synced), else fail with an Unavailable error.
Result<std::unique_ptr<Conn>> Connect(const Options& opts, const Node& node, bool check);

// False when the server has closed the socket (or sent something unasked) since last use.
bool LooksAlive(const Conn& c);

// Runs one statement on c; marks c bad on connection-level failures.
Result<ExecResult> ExecOn(Conn& c, std::string_view query, Args args);
Result<Rows> QueryOn(Conn& c, std::string_view query, Args args);
// Runs one statement with its arguments written into the text (see DB::ExecInline,
// DB::QueryInline).
Result<ExecResult> ExecInlineOn(Conn& c, std::string_view query, Args args);
Result<Rows> QueryInlineOn(Conn& c, std::string_view query, Args args);
// A statement without arguments over the text protocol (transaction control).
Status SimpleOn(Conn& c, std::string_view query);
Status PingOn(Conn& c);

base::Error CancelledError();

// The column types read as integers (Cell::Kind::Int, Uint) and as date-times
// (Cell::Kind::DateTime); every other type is read as text.
bool IsIntType(enum_field_types t);
bool IsDateTimeType(enum_field_types t);

}  // namespace sql

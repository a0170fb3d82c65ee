// Running one prepared statement on one connection and buffering its result.
#include <errmsg.h>

#include <cstring>
#include <string>

#include "sql/conn.h"
#include "sql/error.h"

namespace sql {

namespace {

// Query texts are fixed apart from the message-log filters, so a connection sees few distinct
// statements; the bound only guards against a caller that builds texts freely.
constexpr size_t kMaxCachedStmts = 64;

// Closes and drops the cached handle for this exact query text; does nothing when the text was
// never cached.
void Forget(Conn& c, std::string_view query) {
  auto it = c.stmts.find(std::string(query));
  if (it == c.stmts.end()) return;
  mysql_stmt_close(it->second);
  c.stmts.erase(it);
}

// The error text and number are read before Forget, because Forget closes s and the handle cannot
// be queried afterwards.
base::Error FailStmt(Conn& c, MYSQL_STMT* s, std::string_view query) {
  base::Error e = StmtError(s);
  unsigned int errnum = mysql_stmt_errno(s);
  if (IsConnectionLevel(errnum)) c.bad = true;
  // Assigned on every failure, so the flag reflects only the most recent failed statement.
  c.metadata_changed = errnum == CR_NEW_STMT_METADATA;
  Forget(c, query);  // closes s: a statement that failed is prepared afresh next time
  return e;
}

// Statements are cached per connection by their full query text, so a repeated query skips the
// prepare round trip.
Result<MYSQL_STMT*> Prepare(Conn& c, std::string_view query) {
  std::string key(query);
  if (auto it = c.stmts.find(key); it != c.stmts.end()) return it->second;
  MYSQL_STMT* s = mysql_stmt_init(c.mysql);
  if (!s) {
    c.bad = true;
    return std::unexpected(ConnError(c.mysql));
  }
  my_bool one = 1;
  // This makes store_result fill each field's max_length, which QueryOn uses to size its text
  // buffers.
  mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &one);
  if (mysql_stmt_prepare(s, query.data(), query.size()) != 0) {
    base::Error e = StmtError(s);
    if (IsConnectionLevel(mysql_stmt_errno(s))) c.bad = true;
    // A handle that failed to prepare is closed and never enters the cache.
    mysql_stmt_close(s);
    return std::unexpected(e);
  }
  // At the bound the whole cache is closed and emptied, not one entry, before the new handle goes
  // in.
  if (c.stmts.size() >= kMaxCachedStmts) {
    for (auto& [q, st] : c.stmts) mysql_stmt_close(st);
    c.stmts.clear();
  }
  c.stmts.emplace(std::move(key), s);
  return s;
}

// Binds args and executes. `ints` keeps the integer values alive for the call.
Result<MYSQL_STMT*> Run(Conn& c, std::string_view query, Args args) {
  auto s = Prepare(c, query);
  if (!s) return std::unexpected(s.error());
  MYSQL_STMT* st = *s;
  // A count mismatch returns before anything is bound, and the cached statement stays usable.
  unsigned long want = mysql_stmt_param_count(st);
  if (want != args.size()) {
    return base::Fail("sql: expected " + std::to_string(want) + " arguments, got " +
                      std::to_string(args.size()));
  }
  std::vector<MYSQL_BIND> binds(args.size());
  // Sized once before binding so each &ints[i] handed to the client stays at a fixed address
  // through execute.
  std::vector<long long> ints(args.size());
  // Gives empty text a non-null pointer; its length of 0 still sends an empty string, not NULL.
  static char empty[1] = {0};
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (args[i].kind()) {
      case Arg::Kind::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Arg::Kind::Int:
        ints[i] = args[i].int_value();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case Arg::Kind::Text: {
        std::string_view t = args[i].text();
        b.buffer_type = MYSQL_TYPE_STRING;
        // The client only reads the buffer.
        b.buffer = t.empty() ? empty : const_cast<char*>(t.data());
        b.buffer_length = t.size();
        break;
      }
    }
  }
  // A statement with no placeholders skips bind_param.
  if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) {
    return std::unexpected(FailStmt(c, st, query));
  }
  if (mysql_stmt_execute(st) != 0) return std::unexpected(FailStmt(c, st, query));
  return st;
}

// Receive area for one result column; each MYSQL_BIND points into it, so cols is sized once and
// never grows while fetching.
struct ColumnBuffer {
  Cell::Kind kind = Cell::Kind::Text;
  bool is_unsigned = false;
  long long i = 0;
  MYSQL_TIME t{};
  std::string buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

}  // namespace

// YEAR is read as an integer along with the true integer types.
bool IsIntType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool IsDateTimeType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return true;
    default:
      return false;
  }
}

Result<ExecResult> ExecOn(Conn& c, std::string_view query, Args args) {
  auto s = Run(c, query, args);
  if (!s) return std::unexpected(s.error());
  MYSQL_STMT* st = *s;
  ExecResult r;
  // Insert id and affected rows are read straight after execute, before any result set is drained.
  r.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st));
  r.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
  if (mysql_stmt_field_count(st) > 0) {
    // A statement that returns rows through Exec: read and drop them so the connection stays
    // usable.
    if (mysql_stmt_store_result(st) != 0) return std::unexpected(FailStmt(c, st, query));
    mysql_stmt_free_result(st);
  }
  return r;
}

Result<Rows> QueryOn(Conn& c, std::string_view query, Args args) {
  auto s = Run(c, query, args);
  if (!s) return std::unexpected(s.error());
  MYSQL_STMT* st = *s;
  unsigned int n = mysql_stmt_field_count(st);
  // A statement with no result columns gives an empty Rows without store_result.
  if (n == 0) return Rows();
  // store_result buffers the whole result on the client, which also sets max_length and num_rows
  // used below.
  if (mysql_stmt_store_result(st) != 0) return std::unexpected(FailStmt(c, st, query));
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (!meta) {
    base::Error e = FailStmt(c, st, query);
    return std::unexpected(e);
  }
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<std::string> names;
  names.reserve(n);
  std::vector<ColumnBuffer> cols(n);
  std::vector<MYSQL_BIND> binds(n);
  for (unsigned int i = 0; i < n; ++i) {
    names.emplace_back(fields[i].name, fields[i].name_length);
    ColumnBuffer& col = cols[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &col.is_null;
    b.error = &col.error;
    b.length = &col.length;
    if (IsIntType(fields[i].type)) {
      col.kind = Cell::Kind::Int;
      col.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &col.i;
      b.is_unsigned = col.is_unsigned;
    } else if (IsDateTimeType(fields[i].type)) {
      col.kind = Cell::Kind::DateTime;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &col.t;
      b.buffer_length = sizeof col.t;
    } else {
      col.kind = Cell::Kind::Text;
      // Sized to the longest value seen, or 1 when every value is empty or NULL, so the buffer is
      // never zero-length.
      col.buf.resize(fields[i].max_length > 0 ? fields[i].max_length : 1);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = col.buf.data();
      b.buffer_length = col.buf.size();
    }
  }
  // Names were copied into strings, so the metadata can be freed before fetching.
  mysql_free_result(meta);
  auto fail = [&]() {
    base::Error e = FailStmt(c, st, query);
    return std::unexpected(e);
  };
  if (mysql_stmt_bind_result(st, binds.data()) != 0) {
    mysql_stmt_free_result(st);
    return fail();
  }
  std::vector<std::vector<Cell>> rows;
  rows.reserve(mysql_stmt_num_rows(st));
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // A return of 1 is an error; MYSQL_DATA_TRUNCATED falls through and is handled per text column
    // by the length check.
    if (rc == 1) {
      mysql_stmt_free_result(st);
      return fail();
    }
    std::vector<Cell>& row = rows.emplace_back(n);
    for (unsigned int i = 0; i < n; ++i) {
      ColumnBuffer& col = cols[i];
      Cell& cell = row[i];
      // The cell was default-constructed as NULL, so skipping leaves it NULL.
      if (col.is_null) continue;  // Kind::Null
      switch (col.kind) {
        case Cell::Kind::Int:
          // An unsigned value above the int64 range arrives negative in col.i and is tagged Uint
          // with its bits kept; for example 18446744073709551615 arrives as -1.
          cell.kind = col.is_unsigned && col.i < 0 ? Cell::Kind::Uint : Cell::Kind::Int;
          cell.i = col.i;
          break;
        case Cell::Kind::DateTime:
          cell.kind = Cell::Kind::DateTime;
          cell.year = static_cast<int16_t>(col.t.year);
          cell.month = static_cast<int16_t>(col.t.month);
          cell.day = static_cast<int16_t>(col.t.day);
          cell.hour = static_cast<int16_t>(col.t.hour);
          cell.minute = static_cast<int16_t>(col.t.minute);
          cell.second = static_cast<int16_t>(col.t.second);
          cell.micro = static_cast<int32_t>(col.t.second_part);
          break;
        default:
          cell.kind = Cell::Kind::Text;
          // length reports the value's full size even when the buffer held only part of it.
          if (col.length <= col.buf.size()) {
            cell.s.assign(col.buf.data(), col.length);
          } else {
            // Longer than the buffer (max_length not known): fetch the column whole.
            cell.s.resize(col.length);
            MYSQL_BIND b;
            std::memset(&b, 0, sizeof b);
            unsigned long len = 0;
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = cell.s.data();
            b.buffer_length = cell.s.size();
            b.length = &len;
            // Offset 0 refetches the column's whole value straight into the resized cell string.
            if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) {
              mysql_stmt_free_result(st);
              return fail();
            }
          }
          break;
      }
    }
  }
  // Freeing the buffered result lets the cached statement be executed again on this connection.
  mysql_stmt_free_result(st);
  return Rows(std::move(names), std::move(rows));
}

}  // namespace sql

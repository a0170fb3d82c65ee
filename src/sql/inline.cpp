// Statements sent over the text protocol with their arguments written into the text.
#include <charconv>
#include <string>
#include <type_traits>
#include <vector>

#include "sql/conn.h"
#include "sql/error.h"

namespace sql {

namespace {

// The positions of the placeholders: each ? outside quoted texts and quoted names.
std::vector<size_t> Placeholders(std::string_view query) {
  std::vector<size_t> at;
  char quote = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    char ch = query[i];
    if (quote != 0) {
      if (ch == '\\' && quote != '`') {
        ++i;  // the escaped character
      } else if (ch == quote) {
        quote = 0;
      }
    } else if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
    } else if (ch == '?') {
      at.push_back(i);
    }
  }
  return at;
}

// The query with its placeholders replaced by the arguments' literals: NULL, a decimal
// integer, or a text quoted and escaped by the connection (which knows its character set and
// whether the server takes backslash escapes).
Result<std::string> Inline(MYSQL* m, std::string_view query, Args args) {
  std::vector<size_t> at = Placeholders(query);
  if (at.size() != args.size()) {
    return base::Fail("sql: expected " + std::to_string(at.size()) + " arguments, got " +
                      std::to_string(args.size()));
  }
  size_t size = query.size();
  for (const Arg& a : args) size += a.kind() == Arg::Kind::Text ? 2 * a.text().size() + 3 : 24;
  std::string out;
  out.reserve(size);
  size_t from = 0;
  for (size_t i = 0; i < at.size(); ++i) {
    out.append(query.substr(from, at[i] - from));
    from = at[i] + 1;
    const Arg& a = args[i];
    switch (a.kind()) {
      case Arg::Kind::Null:
        out += "NULL";
        break;
      case Arg::Kind::Int:
        out += std::to_string(a.int_value());
        break;
      case Arg::Kind::Text: {
        std::string_view t = a.text();
        out.push_back('\'');
        size_t start = out.size();
        out.resize(start + 2 * t.size() + 1);
        unsigned long n = mysql_real_escape_string(m, out.data() + start, t.data(), t.size());
        if (n == static_cast<unsigned long>(-1)) {
          return base::Fail("sql: cannot escape a text argument", base::ErrorKind::kInvalid);
        }
        out.resize(start + n);
        out.push_back('\'');
        break;
      }
    }
  }
  out.append(query.substr(from));
  return out;
}

// The error of the last call on c; a connection-level one makes the pool drop c.
base::Error Fail(Conn& c) {
  base::Error e = ConnError(c.mysql);
  if (IsConnectionLevel(mysql_errno(c.mysql))) c.bad = true;
  return e;
}

Status Send(Conn& c, std::string_view query, Args args) {
  auto text = Inline(c.mysql, query, args);
  if (!text) return std::unexpected(text.error());
  if (mysql_real_query(c.mysql, text->data(), text->size()) != 0) {
    return std::unexpected(Fail(c));
  }
  return {};
}

// "YYYY-MM-DD[ HH:MM:SS[.f...]]" as the text protocol writes DATE, DATETIME and TIMESTAMP
// values, into the fields the binary protocol fills (microseconds, whatever the precision).
bool ParseDateTime(std::string_view t, Cell& cell) {
  auto number = [&](size_t at, size_t digits, auto* out) {
    if (at + digits > t.size()) return false;
    int v = 0;
    auto [p, ec] = std::from_chars(t.data() + at, t.data() + at + digits, v);
    if (ec != std::errc() || p != t.data() + at + digits) return false;
    *out = static_cast<std::remove_pointer_t<decltype(out)>>(v);
    return true;
  };
  if (!number(0, 4, &cell.year) || !number(5, 2, &cell.month) || !number(8, 2, &cell.day)) {
    return false;
  }
  if (t.size() == 10) return true;
  if (!number(11, 2, &cell.hour) || !number(14, 2, &cell.minute) || !number(17, 2, &cell.second)) {
    return false;
  }
  if (t.size() == 19) return true;
  if (t[19] != '.' || t.size() > 26 || t.size() == 20) return false;
  const size_t digits = t.size() - 20;
  if (!number(20, digits, &cell.micro)) return false;
  for (size_t i = digits; i < 6; ++i) cell.micro *= 10;
  return true;
}

// One value of the text protocol as the binary protocol's reading gives it (see QueryOn).
Cell ReadCell(const MYSQL_FIELD& field, const char* data, unsigned long length) {
  Cell cell;
  if (data == nullptr) return cell;  // Kind::Null
  std::string_view t(data, length);
  if (IsIntType(field.type)) {
    if ((field.flags & UNSIGNED_FLAG) != 0) {
      uint64_t u = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
      if (ec == std::errc() && p == t.data() + t.size()) {
        cell.i = static_cast<int64_t>(u);
        cell.kind = cell.i < 0 ? Cell::Kind::Uint : Cell::Kind::Int;
        return cell;
      }
    } else {
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), cell.i);
      if (ec == std::errc() && p == t.data() + t.size()) {
        cell.kind = Cell::Kind::Int;
        return cell;
      }
    }
    cell.i = 0;
  } else if (IsDateTimeType(field.type)) {
    if (ParseDateTime(t, cell)) {
      cell.kind = Cell::Kind::DateTime;
      return cell;
    }
    cell = Cell{};
  }
  // Any other type, and a value the server wrote in an unexpected form: its bytes.
  cell.kind = Cell::Kind::Text;
  cell.s.assign(t);
  return cell;
}

}  // namespace

Result<ExecResult> ExecInlineOn(Conn& c, std::string_view query, Args args) {
  if (auto st = Send(c, query, args); !st) return std::unexpected(st.error());
  ExecResult r;
  if (mysql_field_count(c.mysql) == 0) {
    r.last_insert_id = static_cast<int64_t>(mysql_insert_id(c.mysql));
    r.rows_affected = static_cast<int64_t>(mysql_affected_rows(c.mysql));
    return r;
  }
  // A statement that returns rows: read and drop them so the connection stays usable.
  MYSQL_RES* res = mysql_store_result(c.mysql);
  if (!res) return std::unexpected(Fail(c));
  mysql_free_result(res);
  return r;
}

Result<Rows> QueryInlineOn(Conn& c, std::string_view query, Args args) {
  if (auto st = Send(c, query, args); !st) return std::unexpected(st.error());
  const unsigned int n = mysql_field_count(c.mysql);
  if (n == 0) return Rows();
  // Reads every row before it returns: an error the server sends after some of them (a later
  // row of an INSERT ... RETURNING that it refuses) fails the whole result.
  MYSQL_RES* res = mysql_store_result(c.mysql);
  if (!res) return std::unexpected(Fail(c));
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> names;
  names.reserve(n);
  for (unsigned int i = 0; i < n; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
  std::vector<std::vector<Cell>> rows;
  rows.reserve(mysql_num_rows(res));
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<Cell>& out = rows.emplace_back();
    out.reserve(n);
    for (unsigned int i = 0; i < n; ++i) out.push_back(ReadCell(fields[i], row[i], lengths[i]));
  }
  mysql_free_result(res);
  return Rows(std::move(names), std::move(rows));
}

}  // namespace sql

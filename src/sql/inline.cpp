// Statements sent over the text protocol with their arguments written into the text.
#include <string>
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

}  // namespace

Result<ExecResult> ExecInlineOn(Conn& c, std::string_view query, Args args) {
  auto text = Inline(c.mysql, query, args);
  if (!text) return std::unexpected(text.error());
  if (mysql_real_query(c.mysql, text->data(), text->size()) != 0) {
    base::Error e = ConnError(c.mysql);
    if (IsConnectionLevel(mysql_errno(c.mysql))) c.bad = true;
    return std::unexpected(e);
  }
  ExecResult r;
  if (mysql_field_count(c.mysql) == 0) {
    r.last_insert_id = static_cast<int64_t>(mysql_insert_id(c.mysql));
    r.rows_affected = static_cast<int64_t>(mysql_affected_rows(c.mysql));
    return r;
  }
  // A statement that returns rows: read and drop them so the connection stays usable.
  MYSQL_RES* res = mysql_store_result(c.mysql);
  if (!res) {
    base::Error e = ConnError(c.mysql);
    if (IsConnectionLevel(mysql_errno(c.mysql))) c.bad = true;
    return std::unexpected(e);
  }
  mysql_free_result(res);
  return r;
}

}  // namespace sql

// The schema check compares each existing table with a temporary twin made from the schema's
// own statement on the same connection, so the server describes both in its own words and no
// type names are parsed here.
#include "store/schema.h"

#include <string>
#include <utility>
#include <vector>

#include "store/store.h"

namespace store {
namespace {

struct TableStatement {
  std::string name;
  std::string create;                 // "CREATE TABLE IF NOT EXISTS <name> (...) ..."
  std::vector<std::string> upgrades;  // "ALTER TABLE <name> ... IF NOT EXISTS ...", in order
};

// The CREATE TABLE statements of the schema text, in order, each with the statements that
// bring a table made by an earlier schema up to date in place (ALTER TABLE <name> and CREATE
// INDEX IF NOT EXISTS ... ON <name>, which the schema writes to be repeatable); comments and
// other statements (SET NAMES, which the connection already uses) are left out.
std::vector<TableStatement> tableStatements(std::string_view schema) {
  std::string text;
  size_t pos = 0;
  while (pos < schema.size()) {
    size_t end = schema.find('\n', pos);
    if (end == std::string_view::npos) end = schema.size();
    std::string_view line = schema.substr(pos, end - pos);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || !line.substr(first).starts_with("--")) {
      text.append(line).push_back('\n');
    }
    pos = end + 1;
  }
  constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS ";
  std::vector<TableStatement> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t semi = text.find(';', start);
    if (semi == std::string::npos) semi = text.size();
    std::string stmt = text.substr(start, semi - start);
    start = semi + 1;
    size_t first = stmt.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;
    stmt.erase(0, first);
    if (stmt.starts_with("ALTER TABLE ") || stmt.starts_with("CREATE INDEX IF NOT EXISTS ")) {
      for (TableStatement& t : out) {
        if (stmt.starts_with("ALTER TABLE " + t.name + " ") ||
            stmt.find(" ON " + t.name + " ") != std::string::npos) {
          t.upgrades.push_back(stmt);
        }
      }
      continue;
    }
    if (!stmt.starts_with(kCreate)) continue;
    size_t name_end = stmt.find_first_of(" \t\r\n(", kCreate.size());
    std::string name = stmt.substr(kCreate.size(), name_end - kCreate.size());
    if (name.size() >= 2 && name.front() == '`' && name.back() == '`') {
      name = name.substr(1, name.size() - 2);
    }
    out.push_back({std::move(name), std::move(stmt), {}});
  }
  return out;
}

std::string cellText(const sql::Row& row, std::string_view column) {
  std::optional<std::string> v;
  if (!row.Has(column) || !row.Scan(column, &v)) return "?";
  return v ? *v : "NULL";
}

struct Description {
  std::vector<std::string> columns, indexes;  // one line each, in the server's words
};

base::Result<Description> describe(sql::Tx& tx, const std::string& table) {
  Description out;
  auto cols = tx.Query("SHOW FULL COLUMNS FROM `" + table + "`");
  if (!cols) return std::unexpected(std::move(cols.error()));
  for (size_t i = 0; i < cols->size(); ++i) {
    sql::Row r = (*cols)[i];
    std::string line = "column " + cellText(r, "Field") + " " + cellText(r, "Type");
    line += cellText(r, "Null") == "YES" ? " NULL" : " NOT NULL";
    line += " DEFAULT " + cellText(r, "Default");
    line += " COLLATE " + cellText(r, "Collation");
    if (auto extra = cellText(r, "Extra"); !extra.empty()) line += " " + extra;
    out.columns.push_back(std::move(line));
  }
  auto idx = tx.Query("SHOW INDEX FROM `" + table + "`");
  if (!idx) return std::unexpected(std::move(idx.error()));
  for (size_t i = 0; i < idx->size(); ++i) {
    sql::Row r = (*idx)[i];
    std::string line = "index " + cellText(r, "Key_name") + " part " + cellText(r, "Seq_in_index") +
                       " on " + cellText(r, "Column_name");
    line += cellText(r, "Non_unique") == "0" ? " unique" : "";
    if (auto sub = cellText(r, "Sub_part"); sub != "NULL") line += " prefix " + sub;
    out.indexes.push_back(std::move(line));
  }
  return out;
}

// The first difference between what the table has and what the schema wants.
std::string firstDifference(const std::vector<std::string>& have,
                            const std::vector<std::string>& want) {
  if (have == want) return {};
  for (size_t i = 0; i < have.size() || i < want.size(); ++i) {
    if (i >= have.size()) return "missing " + want[i];
    if (i >= want.size()) return "unexpected " + have[i];
    if (have[i] != want[i]) return "has " + have[i] + ", wants " + want[i];
  }
  return {};
}

}  // namespace

base::Result<SchemaReport> InitSchema(const base::Ctx& ctx, Store& store) {
  auto fail = [](const base::Error& e) { return base::FailWrap("init schema", e); };
  SchemaReport report;
  for (const TableStatement& t : tableStatements(BuiltInSchema())) {
    // One connection per table: the temporary twin lives on the connection that made it.
    auto tx = store.DB().Begin(ctx);
    if (!tx) return fail(tx.error());
    auto exists = tx->Query(
        "SELECT COUNT(*) AS n FROM information_schema.TABLES "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
        {t.name});
    if (!exists) return fail(exists.error());
    int64_t n = 0;
    if (auto st = (*exists)[0].Scan("n", &n); !st) return fail(st.error());
    if (n == 0) {
      if (auto st = tx->Exec(t.create); !st) return fail(st.error());
      report.created.push_back(t.name);
      continue;
    }
    for (const std::string& upgrade : t.upgrades) {
      if (auto st = tx->Exec(upgrade); !st) return fail(st.error());
    }
    const std::string twin = "notifyd_schema_" + t.name;
    std::string create = t.create;
    create.replace(0, std::string_view("CREATE TABLE IF NOT EXISTS ").size() + t.name.size(),
                   "CREATE TEMPORARY TABLE `" + twin + "`");
    if (auto st = tx->Exec(create); !st) return fail(st.error());
    auto want = describe(*tx, twin);
    auto have = describe(*tx, t.name);
    (void)tx->Exec("DROP TEMPORARY TABLE `" + twin + "`");
    if (!want) return fail(want.error());
    if (!have) return fail(have.error());
    // The twin has the table's index names, so only real differences remain.
    std::string diff = firstDifference(have->columns, want->columns);
    if (diff.empty()) diff = firstDifference(have->indexes, want->indexes);
    if (!diff.empty()) {
      return base::Fail("table " + t.name + " differs from the schema: " + diff,
                        base::ErrorKind::kConflict);
    }
    report.matched.push_back(t.name);
  }
  return report;
}

}  // namespace store

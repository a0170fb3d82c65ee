// The audit trail: one row per administration change, written in the change's transaction.
#include <limits>

#include "store/internal.h"

namespace store {

namespace {

constexpr std::string_view kAuditColumns =
    "id, created_at, key_name, action, object_type, object_id, before_json, after_json";

}  // namespace

Status writeAudit(sql::Tx& tx, const Audit& audit, int64_t inserted_id) {
  const int64_t id = audit.ObjectID != 0 ? audit.ObjectID : inserted_id;
  std::optional<std::string> after = audit.After ? audit.After(id) : std::nullopt;
  auto r = tx.Exec(
      "INSERT INTO audit_log (key_name, action, object_type, object_id, before_json, "
      "after_json) VALUES (?, ?, ?, ?, ?, ?)",
      {audit.KeyName, audit.Action, audit.ObjectType, id, audit.Before, after});
  if (!r) return fail("create audit_log", r.error());
  return {};
}

Result<sql::ExecResult> Store::execAudited(const Ctx& ctx, std::string_view query,
                                           std::initializer_list<sql::Arg> args,
                                           const Audit* audit) {
  if (audit == nullptr) return db_->Exec(ctx, query, args);
  auto tx = db_->Begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto r = tx->Exec(query, args);
  if (!r) return r;  // the Tx rolls back
  if (auto st = writeAudit(*tx, *audit, r->last_insert_id); !st) {
    return std::unexpected(std::move(st.error()));
  }
  if (auto st = tx->Commit(); !st) return std::unexpected(std::move(st.error()));
  return r;
}

Status Store::WriteAudit(const Ctx& ctx, const Audit& audit) {
  auto tx = db_->Begin(ctx);
  if (!tx) return fail("create audit_log", tx.error());
  if (auto st = writeAudit(*tx, audit, 0); !st) return st;
  if (auto st = tx->Commit(); !st) return fail("create audit_log", st.error());
  return {};
}

Result<AuditPage> Store::ListAudit(const Ctx& ctx, AuditFilter filter) {
  std::string where = "WHERE 1=1";
  std::vector<sql::Arg> args;
  std::array<std::string, 2> times;  // the texts the arguments borrow
  if (!filter.ObjectType.empty()) {
    where += " AND object_type = ?";
    args.emplace_back(filter.ObjectType);
  }
  if (filter.ObjectID != 0) {
    where += " AND object_id = ?";
    args.emplace_back(filter.ObjectID);
  }
  if (!filter.KeyName.empty()) {
    where += " AND key_name = ?";
    args.emplace_back(filter.KeyName);
  }
  whereCreatedIn(where, args, &times, filter.Since, filter.Until);
  AuditPage page;
  auto count = db_->Query(ctx, "SELECT COUNT(*) FROM audit_log " + where, args);
  if (!count) return fail("list audit_log", count.error());
  if (count->empty()) return fail("list audit_log", sql::NoRows());
  if (auto st = (*count)[0].ScanAt(0, &page.Total); !st) return fail("list audit_log", st.error());

  if (filter.Page <= 0) filter.Page = 1;
  if (filter.PageSize <= 0) filter.PageSize = 20;
  if (filter.Page - 1 > std::numeric_limits<int64_t>::max() / filter.PageSize) return page;
  args.emplace_back(filter.PageSize);
  args.emplace_back((filter.Page - 1) * filter.PageSize);
  auto rows = db_->Query(ctx,
                         "SELECT " + std::string(kAuditColumns) + " FROM audit_log " + where +
                             " ORDER BY id DESC LIMIT ? OFFSET ?",
                         args);
  if (!rows) return fail("list audit_log", rows.error());
  page.Entries.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    sql::Row r = (*rows)[i];
    model::AuditEntry& e = page.Entries.emplace_back();
    for (Status st : {r.Scan("id", &e.ID), r.Scan("created_at", &e.CreatedAt),
                      r.Scan("key_name", &e.KeyName), r.Scan("action", &e.Action),
                      r.Scan("object_type", &e.ObjectType), r.Scan("object_id", &e.ObjectID),
                      r.Scan("before_json", &e.Before), r.Scan("after_json", &e.After)}) {
      if (!st) return fail("list audit_log", st.error());
    }
  }
  return page;
}

}  // namespace store

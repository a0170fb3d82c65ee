// Sources: the senders of notifications and their API keys.
#include "store/internal.h"

namespace store {

namespace {

// Every column of `source` must have a field; api_key holds the key's digest, which is read
// (a NULL still fails the row) but never handed out.
Result<std::vector<model::Source>> scanSources(const sql::Rows& rows) {
  if (auto st = rows.RequireKnownColumns({"id", "name", "api_key", "parse_mode", "parse_pattern",
                                          "status", "created_at", "updated_at"},
                                         "model.Source");
      !st) {
    return std::unexpected(st.error());
  }
  std::vector<model::Source> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    sql::Row r = rows[i];
    model::Source& s = out.emplace_back();
    std::string digest;
    for (Status st :
         {scanField(r, "id", &s.ID), scanField(r, "name", &s.Name),
          scanField(r, "api_key", &digest), scanField(r, "parse_mode", &s.ParseMode),
          scanField(r, "parse_pattern", &s.ParsePattern), scanField(r, "status", &s.Status),
          scanField(r, "created_at", &s.CreatedAt), scanField(r, "updated_at", &s.UpdatedAt)}) {
      if (!st) return std::unexpected(st.error());
    }
  }
  return out;
}

Result<model::Source> firstSource(const Result<sql::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  auto list = scanSources(*rows);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::unexpected(sql::NoRows());
  return std::move(list->front());
}

}  // namespace

Status Store::CreateSource(const Ctx& ctx, model::Source& src, const Audit* audit) {
  src.APIKey = generateAPIKey();
  std::string digest = digestAPIKey(src.APIKey);
  auto r = execAudited(ctx,
                       "INSERT INTO source (name, api_key, parse_mode, parse_pattern, status) "
                       "VALUES (?, ?, ?, ?, ?)",
                       {src.Name, digest, src.ParseMode, src.ParsePattern, src.Status}, audit);
  if (!r) return fail("create source", r.error());
  src.ID = r->last_insert_id;
  return {};
}

Result<model::Source> Store::GetSource(const Ctx& ctx, int64_t id) {
  auto s = firstSource(db_->Query(ctx, "SELECT * FROM source WHERE id = ?", {id}));
  if (!s) return fail("get source " + std::to_string(id), s.error());
  return s;
}

Result<model::Source> Store::GetSourceByAPIKey(const Ctx& ctx, std::string_view api_key) {
  std::string digest = digestAPIKey(api_key);
  auto read = [&](const Ctx& c) -> Result<model::Source> {
    auto s = firstSource(
        db_->Query(c, "SELECT * FROM source WHERE api_key = ? AND status = 1", {digest}));
    if (!s) return fail("get source by api_key", s.error());
    return s;
  };
  return sharedRead(sources_by_key_, ctx, digest, read);
}

Result<model::Source> Store::GetSourceByName(const Ctx& ctx, std::string_view name) {
  auto s = firstSource(db_->Query(ctx, "SELECT * FROM source WHERE name = ?", {name}));
  if (!s) return fail("get source by name " + std::string(name), s.error());
  return s;
}

Result<std::vector<model::Source>> Store::ListSources(const Ctx& ctx) {
  auto rows = db_->Query(ctx, "SELECT * FROM source ORDER BY id");
  if (!rows) return fail("list sources", rows.error());
  auto list = scanSources(*rows);
  if (!list) return fail("list sources", list.error());
  return list;
}

Status Store::UpdateSource(const Ctx& ctx, int64_t id, const model::Source& src,
                           const Audit* audit) {
  auto r = execAudited(
      ctx, "UPDATE source SET name=?, parse_mode=?, parse_pattern=?, status=? WHERE id=?",
      {src.Name, src.ParseMode, src.ParsePattern, src.Status, id}, audit);
  if (!r) return fail("update source " + std::to_string(id), r.error());
  return {};
}

Status Store::DeleteSource(const Ctx& ctx, int64_t id, const Audit* audit) {
  auto r = execAudited(ctx, "DELETE FROM source WHERE id = ?", {id}, audit);
  if (!r) return fail("delete source " + std::to_string(id), r.error());
  return {};
}

Result<model::Source> Store::RotateSourceKey(const Ctx& ctx, int64_t id, const Audit* audit) {
  const std::string prefix = "rotate source key " + std::to_string(id);
  std::string key = generateAPIKey();
  std::string digest = digestAPIKey(key);
  auto r = execAudited(ctx, "UPDATE source SET api_key=? WHERE id=?", {digest, id}, audit);
  if (!r) return fail(prefix, r.error());
  auto s = firstSource(db_->Query(ctx, "SELECT * FROM source WHERE id = ?", {id}));
  if (!s) return fail(prefix, s.error());
  s->APIKey = std::move(key);
  return s;
}

}  // namespace store

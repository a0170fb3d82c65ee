// Administrator keys: who administers the service, with which role. Like a source's key, only
// the digest of a key is stored.
#include "store/internal.h"

namespace store {

namespace {

constexpr std::string_view kAdminKeyColumns = "id, name, role, created_at";

Result<std::vector<model::AdminKey>> scanAdminKeys(const sql::Rows& rows) {
  std::vector<model::AdminKey> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    sql::Row r = rows[i];
    model::AdminKey& k = out.emplace_back();
    for (Status st : {r.Scan("id", &k.ID), r.Scan("name", &k.Name), r.Scan("role", &k.Role),
                      r.Scan("created_at", &k.CreatedAt)}) {
      if (!st) return std::unexpected(st.error());
    }
  }
  return out;
}

}  // namespace

Status Store::CreateAdminKey(const Ctx& ctx, model::AdminKey& key, const Audit* audit) {
  // "ak-" tells an administrator key from a source's "nk-" key at a glance.
  key.Key = "ak-" + generateAPIKey().substr(3);
  std::string digest = digestAPIKey(key.Key);
  auto r = execAudited(ctx, "INSERT INTO admin_key (name, role, key_digest) VALUES (?, ?, ?)",
                       {key.Name, key.Role, digest}, audit);
  if (!r) return fail("create admin_key", r.error());
  key.ID = r->last_insert_id;
  return {};
}

Result<std::vector<model::AdminKey>> Store::ListAdminKeys(const Ctx& ctx) {
  auto rows =
      db_->Query(ctx, "SELECT " + std::string(kAdminKeyColumns) + " FROM admin_key ORDER BY id");
  if (!rows) return fail("list admin_keys", rows.error());
  auto keys = scanAdminKeys(*rows);
  if (!keys) return fail("list admin_keys", keys.error());
  return keys;
}

Result<model::AdminKey> Store::GetAdminKey(const Ctx& ctx, int64_t id) {
  const std::string prefix = "get admin_key " + std::to_string(id);
  auto rows = db_->Query(
      ctx, "SELECT " + std::string(kAdminKeyColumns) + " FROM admin_key WHERE id = ?", {id});
  if (!rows) return fail(prefix, rows.error());
  auto keys = scanAdminKeys(*rows);
  if (!keys) return fail(prefix, keys.error());
  if (keys->empty()) return fail(prefix, sql::NoRows());
  return std::move(keys->front());
}

Result<model::AdminKey> Store::GetAdminKeyByKey(const Ctx& ctx, std::string_view key) {
  // The error never carries the key, nor its digest.
  auto rows = db_->Query(
      ctx, "SELECT " + std::string(kAdminKeyColumns) + " FROM admin_key WHERE key_digest = ?",
      {digestAPIKey(key)});
  if (!rows) return fail("get admin_key by key", rows.error());
  auto keys = scanAdminKeys(*rows);
  if (!keys) return fail("get admin_key by key", keys.error());
  if (keys->empty()) return fail("get admin_key by key", sql::NoRows());
  return std::move(keys->front());
}

Status Store::DeleteAdminKey(const Ctx& ctx, int64_t id, const Audit* audit) {
  auto r = execAudited(ctx, "DELETE FROM admin_key WHERE id = ?", {id}, audit);
  if (!r) return fail("delete admin_key " + std::to_string(id), r.error());
  return {};
}

}  // namespace store

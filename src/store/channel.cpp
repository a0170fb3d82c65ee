// Channels: the delivery targets.
#include "store/internal.h"

namespace store {

namespace {

// One row of kSelect, columns in statement order.
Result<model::Channel> scanChannel(const sql::Row& r) {
  model::Channel c;
  for (Status st :
       {r.ScanAt(0, &c.ID), r.ScanAt(1, &c.Name), r.ScanAt(2, &c.Type), r.ScanAt(3, &c.Config),
        r.ScanAt(4, &c.Status), r.ScanAt(5, &c.CreatedAt), r.ScanAt(6, &c.UpdatedAt)}) {
    if (!st) return std::unexpected(st.error());
  }
  return c;
}

Result<model::Channel> firstChannel(const Result<sql::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(sql::NoRows());
  return scanChannel((*rows)[0]);
}

// The config column always holds JSON text: an absent config is the text null.
Result<std::string> channelConfig(const model::Channel& ch) {
  auto m = marshalJSON(ch.Config);
  if (!m) return std::unexpected(m.error());
  return m->value_or("null");
}

}  // namespace

Status Store::CreateChannel(const Ctx& ctx, model::Channel& ch, const Audit* audit) {
  auto config = channelConfig(ch);
  if (!config) return fail("marshal channel config", config.error());
  auto r = execAudited(ctx, "INSERT INTO channel (name, type, config, status) VALUES (?, ?, ?, ?)",
                       {ch.Name, ch.Type, *config, ch.Status}, audit);
  if (!r) return fail("create channel", r.error());
  ch.ID = r->last_insert_id;
  return {};
}

Result<model::Channel> Store::GetChannel(const Ctx& ctx, int64_t id) {
  auto c = firstChannel(db_->Query(
      ctx,
      "SELECT id, name, type, config, status, created_at, updated_at FROM channel WHERE id = ?",
      {id}));
  if (!c) return fail("get channel " + std::to_string(id), c.error());
  return c;
}

Result<model::Channel> Store::GetChannelByName(const Ctx& ctx, std::string_view name) {
  auto c = firstChannel(db_->Query(
      ctx,
      "SELECT id, name, type, config, status, created_at, updated_at FROM channel WHERE name = ?",
      {name}));
  if (!c) return fail("get channel by name " + std::string(name), c.error());
  return c;
}

Result<std::vector<model::Channel>> Store::ListChannels(const Ctx& ctx) {
  auto rows = db_->Query(
      ctx,
      "SELECT id, name, type, config, status, created_at, updated_at FROM channel ORDER BY id");
  if (!rows) return fail("list channels", rows.error());
  std::vector<model::Channel> out;
  out.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    auto c = scanChannel((*rows)[i]);
    if (!c) return fail("scan channel", c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Status Store::UpdateChannel(const Ctx& ctx, int64_t id, const model::Channel& ch,
                            const Audit* audit) {
  auto config = channelConfig(ch);
  if (!config) return fail("marshal channel config", config.error());
  auto r = execAudited(ctx, "UPDATE channel SET name=?, type=?, config=?, status=? WHERE id=?",
                       {ch.Name, ch.Type, *config, ch.Status, id}, audit);
  if (!r) return fail("update channel " + std::to_string(id), r.error());
  return {};
}

Status Store::DeleteChannel(const Ctx& ctx, int64_t id, const Audit* audit) {
  auto r = execAudited(ctx, "DELETE FROM channel WHERE id = ?", {id}, audit);
  if (!r) return fail("delete channel " + std::to_string(id), r.error());
  return {};
}

}  // namespace store

// Templates: the texts messages are rendered from.
#include "store/internal.h"

namespace store {

namespace {

Result<std::vector<model::Template>> scanTemplates(const sql::Rows& rows) {
  if (auto st = rows.RequireKnownColumns({"id", "name", "content", "created_at", "updated_at"},
                                         "model.Template");
      !st) {
    return std::unexpected(st.error());
  }
  std::vector<model::Template> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    sql::Row r = rows[i];
    model::Template& t = out.emplace_back();
    for (Status st : {scanField(r, "id", &t.ID), scanField(r, "name", &t.Name),
                      scanField(r, "content", &t.Content), scanField(r, "created_at", &t.CreatedAt),
                      scanField(r, "updated_at", &t.UpdatedAt)}) {
      if (!st) return std::unexpected(st.error());
    }
  }
  return out;
}

Result<model::Template> firstTemplate(const Result<sql::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  auto list = scanTemplates(*rows);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::unexpected(sql::NoRows());
  return std::move(list->front());
}

}  // namespace

Status Store::CreateTemplate(const Ctx& ctx, model::Template& t, const Audit* audit) {
  auto r = execAudited(ctx, "INSERT INTO template (name, content) VALUES (?, ?)",
                       {t.Name, t.Content}, audit);
  if (!r) return fail("create template", r.error());
  t.ID = r->last_insert_id;
  return {};
}

Result<model::Template> Store::GetTemplate(const Ctx& ctx, int64_t id) {
  auto read = [&](const Ctx& c) -> Result<model::Template> {
    auto t = firstTemplate(db_->Query(c, "SELECT * FROM template WHERE id = ?", {id}));
    if (!t) return fail("get template " + std::to_string(id), t.error());
    return t;
  };
  return sharedRead(templates_, ctx, std::to_string(id), read);
}

Result<model::Template> Store::GetTemplateByName(const Ctx& ctx, std::string_view name) {
  auto t = firstTemplate(db_->Query(ctx, "SELECT * FROM template WHERE name = ?", {name}));
  if (!t) return fail("get template by name " + std::string(name), t.error());
  return t;
}

Result<std::vector<model::Template>> Store::ListTemplates(const Ctx& ctx) {
  auto rows = db_->Query(ctx, "SELECT * FROM template ORDER BY id");
  if (!rows) return fail("list templates", rows.error());
  auto list = scanTemplates(*rows);
  if (!list) return fail("list templates", list.error());
  return list;
}

Status Store::UpdateTemplate(const Ctx& ctx, int64_t id, const model::Template& t,
                             const Audit* audit) {
  auto r = execAudited(ctx, "UPDATE template SET name=?, content=? WHERE id=?",
                       {t.Name, t.Content, id}, audit);
  if (!r) return fail("update template " + std::to_string(id), r.error());
  return {};
}

Status Store::DeleteTemplate(const Ctx& ctx, int64_t id, const Audit* audit) {
  auto r = execAudited(ctx, "DELETE FROM template WHERE id = ?", {id}, audit);
  if (!r) return fail("delete template " + std::to_string(id), r.error());
  return {};
}

}  // namespace store

// Administration of the administrator keys and the reading of the audit trail.
#include "handler/admin_answer.h"
#include "handler/audit.h"
#include "handler/handler.h"
#include "handler/internal.h"
#include "handler/textparse.h"

namespace handler {
namespace {

struct createAdminKeyReq {
  std::string Name;
  std::string Role;
};

base::Status bindQueryTime(const http::Context& c, std::string_view key,
                           std::optional<base::Time>* out) {
  std::optional<std::string> v = c.Query(key);
  if (!v || v->empty()) return {};
  auto t = parseRFC3339(*v);
  if (!t) return std::unexpected(std::move(t.error()));
  *out = *t;
  return {};
}

}  // namespace

void AdminKeyHandler::Create(http::Context& c) {
  createAdminKeyReq req;
  json::RequestBinder b("createAdminKeyReq", "handler.createAdminKeyReq");
  b.Text("name", "Name", &req.Name, json::Rule::kRequired)
      .Text("role", "Role", &req.Role, json::Rule::kRequired);
  if (auto st = b.Bind(c.Body()); !st) return answerError(c, 400, st.error().message);
  if (!ParseRole(req.Role)) return answerError(c, 400, "role must be admin, editor or viewer");
  model::AdminKey key;
  key.Name = req.Name;
  key.Role = req.Role;
  store::Audit audit = auditOf(c, "create", "admin_key");
  audit.After = [&key](int64_t id) {
    model::AdminKey stored = key;
    stored.ID = id;
    return auditJSON(std::move(stored));
  };
  // The one answer that carries the clear key.
  answerCreated(c, store_->CreateAdminKey(c.Ctx(), key, &audit), key);
}

void AdminKeyHandler::List(http::Context& c) { answerList(c, store_->ListAdminKeys(c.Ctx())); }

void AdminKeyHandler::Delete(http::Context& c) {
  const int64_t id = pathID(c);
  auto before = store_->GetAdminKey(c.Ctx(), id);
  if (!before) {
    if (before.error().IsNotFound()) return answerError(c, 404, "admin key not found");
    return answerError(c, 500, before.error().message);
  }
  store::Audit audit = auditOf(c, "delete", "admin_key", id);
  audit.Before = auditJSON(*before);
  answerChanged(c, store_->DeleteAdminKey(c.Ctx(), id, &audit), [] {});
}

void AuditHandler::List(http::Context& c) {
  store::AuditFilter f;
  f.ObjectType = c.Query("object_type").value_or("");
  f.KeyName = c.Query("key_name").value_or("");
  for (base::Status st :
       {bindQueryInt(c, "object_id", &f.ObjectID), bindQueryTime(c, "since", &f.Since),
        bindQueryTime(c, "until", &f.Until), bindQueryInt(c, "page", &f.Page),
        bindQueryInt(c, "page_size", &f.PageSize)}) {
    if (!st) return answerError(c, 400, st.error().message);
  }
  if (maxPageSize_ > 0 && f.PageSize > maxPageSize_) f.PageSize = maxPageSize_;
  auto page = store_->ListAudit(c.Ctx(), f);
  if (!page) return answerError(c, 500, page.error().message);
  answerPage(c, page->Entries, f.Page, page->Total);
}

}  // namespace handler

// Administration of message templates.
#include "handler/admin_answer.h"
#include "handler/audit.h"
#include "handler/handler.h"
#include "handler/internal.h"

namespace handler {
namespace {

struct createTemplateReq {
  std::string Name;
  std::string Content;
};

base::Status bindTemplate(std::string_view body, createTemplateReq& req) {
  json::RequestBinder b("createTemplateReq", "handler.createTemplateReq");
  b.Text("name", "Name", &req.Name, json::Rule::kRequired)
      .Text("content", "Content", &req.Content, json::Rule::kRequired);
  return b.Bind(body);
}

model::Template toTemplate(const createTemplateReq& req) {
  model::Template t;
  t.Name = req.Name;
  t.Content = req.Content;
  return t;
}

}  // namespace

base::Status checkTemplateSize(std::string_view content, size_t maxBytes) {
  if (maxBytes == 0 || content.size() <= maxBytes) return {};
  return base::Fail("template content too large: at most " + std::to_string(maxBytes) + " bytes");
}

void TemplateHandler::Create(http::Context& c) {
  createTemplateReq req;
  if (auto st = bindTemplate(c.Body(), req); !st) return answerError(c, 400, st.error().message);
  if (auto st = checkTemplateSize(req.Content, maxContentBytes_); !st) {
    return answerError(c, 400, st.error().message);
  }
  // The content is not parsed here: a broken template fails when a notification renders it.
  model::Template t = toTemplate(req);
  store::Audit audit = createAudit(c, "template", t);
  answerCreated(c, store_->CreateTemplate(c.Ctx(), t, &audit), t);
}

void TemplateHandler::List(http::Context& c) { answerList(c, store_->ListTemplates(c.Ctx())); }

void TemplateHandler::Get(http::Context& c) {
  answerRead(c, store_->GetTemplate(c.Ctx(), pathID(c)), "template not found");
}

void TemplateHandler::Update(http::Context& c) {
  int64_t id = pathID(c);
  createTemplateReq req;
  if (auto st = bindTemplate(c.Body(), req); !st) return answerError(c, 400, st.error().message);
  if (auto st = checkTemplateSize(req.Content, maxContentBytes_); !st) {
    return answerError(c, 400, st.error().message);
  }
  // Cached rule matches carry their template's text, and nothing maps a template to its
  // rules, so every cached match goes.
  model::Template t = toTemplate(req);
  store::Audit audit =
      changeAudit(c, "update", "template", id, store_->GetTemplate(c.Ctx(), id), std::optional(t));
  answerChanged(c, store_->UpdateTemplate(c.Ctx(), id, t, &audit), [&] {
    if (cache_ != nullptr) (void)cache_->InvalidateByTemplate(invalidationCtx(), id);
  });
}

void TemplateHandler::Delete(http::Context& c) {
  int64_t id = pathID(c);
  // When the notify path renders the text cached with a rule, a deleted template must not
  // outlive its deletion there.
  store::Audit audit = changeAudit<model::Template>(c, "delete", "template", id,
                                                    store_->GetTemplate(c.Ctx(), id), std::nullopt);
  answerChanged(c, store_->DeleteTemplate(c.Ctx(), id, &audit), [&] {
    if (cache_ != nullptr && clearOnDelete_) {
      (void)cache_->InvalidateByTemplate(invalidationCtx(), id);
    }
  });
}

}  // namespace handler

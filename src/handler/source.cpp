// Administration of sources: the senders of notifications and their API keys.
#include "handler/admin_answer.h"
#include "handler/audit.h"
#include "handler/handler.h"
#include "handler/internal.h"
#include "parser/parser.h"
#include "sql/sql.h"

namespace handler {
namespace {

// The body of both create and update. There is no key for the API key: clients can neither
// choose nor change it (rotate-key issues a new one).
struct createSourceReq {
  std::string Name;
  std::string ParseMode;
  std::string ParsePattern;
  int64_t Status = 0;
};

base::Status bindSource(std::string_view body, createSourceReq& req) {
  json::RequestBinder b("createSourceReq", "handler.createSourceReq");
  b.Text("name", "Name", &req.Name, json::Rule::kRequired)
      .Text("parse_mode", "ParseMode", &req.ParseMode)
      .Text("parse_pattern", "ParsePattern", &req.ParsePattern)
      .Int("status", "Status", &req.Status);
  return b.Bind(body);
}

// A json_event source's pattern (and with checkRegex a regex source's) is checked when it is
// stored, so that a mistake shows to the operator instead of on every notification. The other
// modes keep taking any text unchecked.
base::Status checkPattern(const createSourceReq& req, bool checkRegex) {
  if (req.ParseMode != "json_event" && !(checkRegex && req.ParseMode == "regex")) return {};
  auto p = parser::NewParser(req.ParseMode, req.ParsePattern);
  if (!p) return std::unexpected(std::move(p.error()));
  return {};
}

model::Source toSource(const createSourceReq& req) {
  model::Source s;
  s.Name = req.Name;
  s.ParseMode = req.ParseMode;
  s.ParsePattern = req.ParsePattern;
  s.Status = req.Status;
  return s;
}

void clearSource(cache::Cache* cache, int64_t id) {
  if (cache != nullptr) (void)cache->InvalidateBySource(invalidationCtx(), id);
}

}  // namespace

void SourceHandler::Create(http::Context& c) {
  createSourceReq req;
  if (auto st = bindSource(c.Body(), req); !st) return answerError(c, 400, st.error().message);
  if (req.ParseMode.empty()) req.ParseMode = "json";
  if (req.Status == 0) req.Status = 1;
  if (auto st = checkPattern(req, checkRegex_); !st) return answerError(c, 400, st.error().message);
  model::Source src = toSource(req);
  // The one answer besides rotate-key that carries the clear key.
  store::Audit audit = createAudit(c, "source", src);
  answerCreated(c, store_->CreateSource(c.Ctx(), src, &audit), src);
}

void SourceHandler::List(http::Context& c) { answerList(c, store_->ListSources(c.Ctx())); }

void SourceHandler::Get(http::Context& c) {
  answerRead(c, store_->GetSource(c.Ctx(), pathID(c)), "source not found");
}

void SourceHandler::Update(http::Context& c) {
  int64_t id = pathID(c);
  createSourceReq req;
  if (auto st = bindSource(c.Body(), req); !st) return answerError(c, 400, st.error().message);
  if (auto st = checkPattern(req, checkRegex_); !st) return answerError(c, 400, st.error().message);
  // An update overwrites: no defaults, an absent status stores 0.
  model::Source src = toSource(req);
  store::Audit audit =
      changeAudit(c, "update", "source", id, store_->GetSource(c.Ctx(), id), std::optional(src));
  answerChanged(c, store_->UpdateSource(c.Ctx(), id, src, &audit),
                [&] { clearSource(cache_, id); });
}

void SourceHandler::Delete(http::Context& c) {
  int64_t id = pathID(c);
  store::Audit audit = changeAudit<model::Source>(c, "delete", "source", id,
                                                  store_->GetSource(c.Ctx(), id), std::nullopt);
  answerChanged(c, store_->DeleteSource(c.Ctx(), id, &audit), [&] { clearSource(cache_, id); });
}

void SourceHandler::RotateKey(http::Context& c) {
  const int64_t id = pathID(c);
  auto before = store_->GetSource(c.Ctx(), id);
  if (!before && before.error().IsNotFound()) return answerError(c, 404, "source not found");
  // After the rotation the source is as before, with a new key (masked like any key).
  std::optional<model::Source> rotated;
  if (before) {
    rotated = *before;
    rotated->APIKey = kMasked;
  }
  store::Audit audit = changeAudit(c, "rotate_key", "source", id, before, std::move(rotated));
  auto src = store_->RotateSourceKey(c.Ctx(), id, &audit);
  if (!src) {
    if (src.error().IsNotFound()) return answerError(c, 404, "source not found");
    return answerError(c, 500, src.error().message);
  }
  answerRecord(c, 200, *src);
}

}  // namespace handler

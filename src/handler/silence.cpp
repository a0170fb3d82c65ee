// Administration of silences: made, listed, read and expired; never deleted, so that what was
// muted and why stays in the history.
#include <vector>

#include "handler/admin_answer.h"
#include "handler/audit.h"
#include "handler/handler.h"
#include "handler/internal.h"
#include "handler/textparse.h"

namespace handler {
namespace {

struct createSilenceReq {
  std::string SourceName;
  std::string Event;
  std::vector<model::Condition> Conditions;
  std::string StartsAt;
  std::string EndsAt;
  std::string Comment;
};

base::Status bindSilence(std::string_view body, createSilenceReq& req) {
  json::RequestBinder b("createSilenceReq", "handler.createSilenceReq");
  b.Text("source_name", "SourceName", &req.SourceName)
      .Text("event", "Event", &req.Event)
      .RecordList("conditions", "Conditions", &req.Conditions, conditionRecord())
      .Text("starts_at", "StartsAt", &req.StartsAt)
      .Text("ends_at", "EndsAt", &req.EndsAt, json::Rule::kRequired)
      .Text("comment", "Comment", &req.Comment);
  return b.Bind(body);
}

// The silence a request makes, or why it cannot be made.
base::Result<model::Silence> silenceFrom(const createSilenceReq& req) {
  if (req.SourceName.empty() && req.Event.empty() && req.Conditions.empty()) {
    // One that names nothing would mute every notification.
    return base::Fail("a silence needs source_name, event or conditions");
  }
  model::Silence s;
  s.SourceName = req.SourceName;
  s.Event = req.Event;
  if (!req.Conditions.empty()) s.Conditions = model::EncodeConditions(req.Conditions);
  s.Comment = req.Comment;
  s.StartsAt = base::Time::Now();
  if (!req.StartsAt.empty()) {
    auto t = parseRFC3339(req.StartsAt);
    if (!t) return base::FailWrap("starts_at", t.error());
    s.StartsAt = *t;
  }
  auto t = parseRFC3339(req.EndsAt);
  if (!t) return base::FailWrap("ends_at", t.error());
  s.EndsAt = *t;
  if (std::pair(s.EndsAt.unix_sec, s.EndsAt.nsec) <=
      std::pair(s.StartsAt.unix_sec, s.StartsAt.nsec)) {
    return base::Fail("ends_at must be after starts_at");
  }
  return s;
}

}  // namespace

void SilenceHandler::Create(http::Context& c) {
  createSilenceReq req;
  if (auto st = bindSilence(c.Body(), req); !st) return answerError(c, 400, st.error().message);
  auto s = silenceFrom(req);
  if (!s) return answerError(c, 400, s.error().message);
  store::Audit audit = createAudit(c, "silence", *s);
  auto stored = store_->CreateSilence(c.Ctx(), *s, &audit);
  if (!stored) return answerError(c, 409, stored.error().message);
  // Answered as a read would answer it, times and state included.
  auto read = store_->GetSilence(c.Ctx(), s->ID);
  answerRecord(c, 201, read ? *read : *s);
}

void SilenceHandler::List(http::Context& c) {
  int64_t page = 0, pageSize = 0;
  if (auto st = bindQueryInt(c, "page", &page); !st) return answerError(c, 400, st.error().message);
  if (auto st = bindQueryInt(c, "page_size", &pageSize); !st) {
    return answerError(c, 400, st.error().message);
  }
  if (maxPageSize_ > 0 && pageSize > maxPageSize_) pageSize = maxPageSize_;
  auto list = store_->ListSilences(c.Ctx(), page, pageSize);
  if (!list) return answerError(c, 500, list.error().message);
  json::Writer w;
  w.BeginObject().Key("data");
  if (auto st = model::WriteJSON(w, list->Silences); !st) return c.JSON(200, std::string());
  w.Key("page").Int(page).Key("total").Int(list->Total).EndObject();
  c.JSON(200, w.Take());
}

void SilenceHandler::Get(http::Context& c) {
  answerRead(c, store_->GetSilence(c.Ctx(), pathID(c)), "silence not found");
}

void SilenceHandler::Expire(http::Context& c) {
  const int64_t id = pathID(c);
  // The record after is the one this answers; the audit keeps the one before.
  store::Audit audit = auditOf(c, "expire", "silence", id);
  audit.Before = auditJSONOf(store_->GetSilence(c.Ctx(), id));
  if (auto st = store_->ExpireSilence(c.Ctx(), id, &audit); !st) {
    return answerError(c, 500, st.error().message);
  }
  answerRead(c, store_->GetSilence(c.Ctx(), id), "silence not found");
}

void RegisterSilenceRoutes(http::RouterGroup& admin, SilenceHandler& silences) {
  auto* s = &silences;
  admin.POST("/silences", [s](http::Context& c) { s->Create(c); });
  admin.GET("/silences", [s](http::Context& c) { s->List(c); });
  admin.GET("/silences/:id", [s](http::Context& c) { s->Get(c); });
  admin.DELETE("/silences/:id", [s](http::Context& c) { s->Expire(c); });
}

}  // namespace handler

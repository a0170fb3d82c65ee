// Resend of message-log rows: one by id, or those of a filter; the engine does the delivery.
#include "handler/audit.h"
#include "handler/handler.h"
#include "handler/internal.h"
#include "handler/textparse.h"

namespace handler {
namespace {

constexpr int64_t kMaxResend = 1000;

struct resendReq {
  std::string Status;
  std::string Source;
  std::string Event;
  int64_t ChannelID = 0;
  std::string Since;
  std::string Until;
  int64_t Limit = 0;
};

base::Status bindResend(std::string_view body, store::ResendFilter& f) {
  resendReq req;
  json::RequestBinder b("resendReq", "handler.resendReq");
  b.Text("status", "Status", &req.Status)
      .Text("source", "Source", &req.Source)
      .Text("event", "Event", &req.Event)
      .Int("channel_id", "ChannelID", &req.ChannelID)
      .Text("since", "Since", &req.Since)
      .Text("until", "Until", &req.Until)
      .Int("limit", "Limit", &req.Limit);
  if (auto st = b.Bind(body); !st) return st;
  f.Status = std::move(req.Status);
  f.Source = std::move(req.Source);
  f.Event = std::move(req.Event);
  f.ChannelID = req.ChannelID;
  for (auto [text, out] : {std::pair{&req.Since, &f.Since}, std::pair{&req.Until, &f.Until}}) {
    if (text->empty()) continue;
    auto t = parseRFC3339(*text);
    if (!t) return std::unexpected(std::move(t.error()));
    *out = *t;
  }
  // A resend of everything by mistake would flood every receiver.
  if (f.Status.empty() && !f.Since && !f.Until) {
    return base::Fail("resend needs a status or a time range (since, until)",
                      base::ErrorKind::kInvalid);
  }
  if (req.Limit < 0 || req.Limit > kMaxResend) {
    return base::Fail("limit must be between 1 and " + std::to_string(kMaxResend),
                      base::ErrorKind::kInvalid);
  }
  f.Limit = req.Limit == 0 ? kMaxResend : req.Limit;
  return {};
}

// A failure that is neither "no such row" nor "no such channel": 503 while the database is away,
// else 500 with the cause.
void answerFailed(http::Context& c, const base::Error& e) {
  if (e.IsUnavailable()) return answerError(c, 503, "service unavailable");
  answerError(c, 500, e.message);
}

// {"ids":[...],"started":N}: the answer to a resend by filter, and the record in its audit row.
std::string resentJSON(const std::vector<int64_t>& ids) {
  json::Writer w;
  w.BeginObject().Key("ids").BeginArray();
  for (int64_t id : ids) w.Int(id);
  w.EndArray().Key("started").Int(static_cast<int64_t>(ids.size())).EndObject();
  return w.Take();
}

}  // namespace

void ResendHandler::One(http::Context& c) {
  auto row = resender_->ResendOne(c.Ctx(), pathID(c));
  if (!row) {
    if (row.error().IsNotFound()) return answerError(c, 404, "message log not found");
    if (row.error().IsConflict()) return answerError(c, 409, "channel not found");
    return answerFailed(c, row.error());
  }
  // The deliveries write the new row, so the audit row is a statement of its own, after it.
  store::Audit audit = auditOf(c, "resend", "message_log", row->ResentFrom.value_or(0));
  audit.After = [&](int64_t) { return resentJSON({row->ID}); };
  (void)store_->WriteAudit(c.Ctx(), audit);
  answerRecord(c, 202, *row);
}

void ResendHandler::Matching(http::Context& c) {
  store::ResendFilter f;
  if (auto st = bindResend(c.Body(), f); !st) return answerError(c, 400, st.error().message);
  auto ids = resender_->Resend(c.Ctx(), f);
  if (!ids) return answerFailed(c, ids.error());
  if (!ids->empty()) {
    store::Audit audit = auditOf(c, "resend", "message_log");
    audit.After = [&](int64_t) { return resentJSON(*ids); };
    (void)store_->WriteAudit(c.Ctx(), audit);
  }
  c.JSON(202, resentJSON(*ids));
}

}  // namespace handler

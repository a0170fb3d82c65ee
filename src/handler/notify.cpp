#include <stdexcept>

#include "handler/handler.h"
#include "handler/internal.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "parser/parser.h"

namespace handler {
namespace {

// A dry run's answer: what the notification would do. Keys in ascending order.
std::string DryRunBody(const engine::Outcome& out) {
  using Kind = engine::Outcome::Kind;
  json::Writer w;
  w.BeginObject().Key("channels");
  if (out.kind == Kind::kAccepted || out.kind == Kind::kSilenced) {
    w.BeginArray();
    for (const auto& ch : out.channels) w.String(engine::Label(ch));
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("content").String(out.content);
  w.Key("filtered").Bool(out.kind == Kind::kFiltered);
  w.Key("matched").Bool(out.kind != Kind::kUnmatched);
  if (!out.render_error.empty()) w.Key("render_error").String(out.render_error);
  w.Key("rule_id").Int(out.rule_id);
  if (out.kind == Kind::kSilenced) w.Key("silenced").Bool(true);
  w.EndObject();
  return w.Take();
}

}  // namespace

bool IsDryRun(const http::Context& c) { return c.Query("dry_run") == "true"; }

void NotifyHandler::Handle(http::Context& c) {
  auto source = c.Get<model::Source>(kSourceKey);
  if (!source) throw std::logic_error("notify: no source attached to the request");

  // json_event sources may take their event from a header or the query; an empty header
  // counts as none.
  parser::Input input{c.Body(),
                      [&c](std::string_view name) -> std::optional<std::string> {
                        const std::string& v = c.Header(name);
                        if (v.empty()) return std::nullopt;
                        return v;
                      },
                      [&c](std::string_view key) { return c.Query(key); }};

  // A dry run goes through the same steps and answers what would happen; it delivers nothing,
  // writes no row, and only its errors are counted in the notification metrics.
  const bool dryRun = IsDryRun(c);
  using Kind = engine::Outcome::Kind;
  engine::Outcome out = notifier_->Notify(
      c.Ctx(), *source, input, dryRun ? engine::Notifier::kDryRun : engine::Notifier::kDeliver);
  auto count = [&](metrics::Outcome o) { metrics::CountNotification(o, source->Name); };
  switch (out.kind) {
    case Kind::kParserSetup:
      count(metrics::Outcome::kParseError);
      return answerError(c, 422, "parser setup: " + out.error);
    case Kind::kParseFailed:
      count(metrics::Outcome::kParseError);
      return answerError(c, 422, "parse failed: " + out.error);
    case Kind::kTemplateMissing:
      count(metrics::Outcome::kError);
      return answerError(c, 500, "template not found");
    case Kind::kRenderFailed:
      count(metrics::Outcome::kRenderError);
      return answerError(c, 422, "template render failed: " + out.error);
    case Kind::kUnavailable:
      count(metrics::Outcome::kError);
      return answerError(c, 503, "service unavailable");
    case Kind::kRateLimited:
      count(metrics::Outcome::kRateLimited);
      return c.JSON(429, rateLimitedBody(out.retry_after));
    case Kind::kKeyInProgress:
      count(metrics::Outcome::kError);
      return answerError(c, 409, "a notification with this Idempotency-Key is under way");
    case Kind::kUnmatched:
    case Kind::kFiltered:
    case Kind::kSilenced:
    case Kind::kAccepted:
      break;
  }
  // A template that failed but was delivered anyway is counted as what it is.
  if (!out.render_error.empty()) count(metrics::Outcome::kRenderError);
  if (dryRun) return c.JSON(200, DryRunBody(out));
  if (out.kind == Kind::kUnmatched) {
    count(metrics::Outcome::kUnmatched);
    return c.JSON(200, R"({"matched":false})");
  }
  if (out.kind == Kind::kFiltered) {
    count(metrics::Outcome::kFiltered);
    return c.JSON(200, R"({"filtered":true,"matched":true,"reason":"condition not met"})");
  }
  if (out.kind == Kind::kSilenced) {
    count(metrics::Outcome::kSilenced);
    return c.JSON(200, R"({"matched":true,"silenced":true})");
  }
  if (out.render_error.empty()) count(metrics::Outcome::kAccepted);
  json::Writer w;
  w.BeginObject().Key("accepted").Bool(true).Key("channels").BeginArray();
  for (const auto& ch : out.channels) w.String(engine::Label(ch));
  w.EndArray().Key("matched").Bool(true);
  if (!out.render_error.empty()) w.Key("render_error").String(out.render_error);
  w.EndObject();
  c.JSON(200, w.Take());
}

}  // namespace handler

#include <stdexcept>
#include <utility>

#include "condition/condition.h"
#include "handler/handler.h"
#include "handler/internal.h"
#include "handler/textparse.h"
#include "json/json.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "model/model.h"
#include "parser/parser.h"

namespace handler {
namespace {

std::string ErrorBody(std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("error").String(message).EndObject();
  return w.Take();
}

std::string EncodeData(const json::Object& data) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : data) w.Key(k).Value(v);
  w.EndObject();
  return w.Take();
}

// A dry run's answer: what the notification would do. Keys in ascending order.
std::string DryRunBody(const std::optional<std::vector<std::string>>& channels,
                       std::string_view content, bool filtered, bool matched, int64_t ruleID) {
  json::Writer w;
  w.BeginObject().Key("channels");
  if (channels) {
    w.BeginArray();
    for (const auto& l : *channels) w.String(l);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("content").String(content).Key("filtered").Bool(filtered).Key("matched").Bool(matched);
  w.Key("rule_id").Int(ruleID).EndObject();
  return w.Take();
}

}  // namespace

bool IsDryRun(const http::Context& c) { return c.Query("dry_run") == "true"; }

void NotifyHandler::Handle(http::Context& c) {
  auto source = c.Get<model::Source>("source");
  if (!source) throw std::logic_error("notify: no source attached to the request");
  const base::Ctx ctx = c.Ctx();

  auto p = parser::NewParser(source->ParseMode, source->ParsePattern);
  auto count = [&](metrics::Outcome o) { metrics::CountNotification(o, source->Name); };
  if (!p) {
    count(metrics::Outcome::kParseError);
    return c.JSON(422, ErrorBody("parser setup: " + p.error().message));
  }
  // json_event sources may take their event from a header or the query; an empty header
  // counts as none.
  parser::Input input{c.Body(),
                      [&c](std::string_view name) -> std::optional<std::string> {
                        const std::string& v = c.Header(name);
                        if (v.empty()) return std::nullopt;
                        return v;
                      },
                      [&c](std::string_view key) { return c.Query(key); }};
  auto msg = (*p)->ParseRequest(input);
  if (!msg) {
    count(metrics::Outcome::kParseError);
    return c.JSON(422, ErrorBody("parse failed: " + msg.error().message));
  }

  // A dry run goes through the same steps and answers what would happen; it delivers nothing,
  // writes no row and is not counted in the notification metrics.
  const bool dryRun = IsDryRun(c);
  auto rule = matcher_->Match(ctx, source->ID, msg->event);
  if (!rule) {
    if (dryRun) return c.JSON(200, DryRunBody(std::nullopt, "", false, false, 0));
    count(metrics::Outcome::kUnmatched);
    return c.JSON(200, R"({"matched":false})");
  }

  if (rule->Conditions) {
    // Conditions that do not decode are ignored: the notification goes through.
    if (auto conds = model::DecodeConditions(*rule->Conditions)) {
      if (!condition::Evaluate(*conds, msg->data)) {
        if (dryRun) return c.JSON(200, DryRunBody(std::nullopt, "", true, true, rule->ID));
        count(metrics::Outcome::kFiltered);
        return c.JSON(200, R"({"filtered":true,"matched":true,"reason":"condition not met"})");
      }
    }
  }

  auto tmpl = store_->GetTemplate(ctx, rule->TemplateID);
  if (!tmpl) {
    count(metrics::Outcome::kError);
    return c.JSON(500, ErrorBody("template not found"));
  }
  auto text = renderer_->Render(tmpl->Content, msg->data);
  if (!text) {
    count(metrics::Outcome::kRenderError);
    return c.JSON(422, ErrorBody("template render failed: " + text.error().message));
  }

  if (dryRun) {
    return c.JSON(200, DryRunBody(router_->Labels(ctx, rule->ID), *text, false, true, rule->ID));
  }

  std::string title = source->Name + ": " + msg->event;
  auto labels = router_->Route(ctx, *rule, title, *text);

  if (labels && !labels->empty()) {
    // The writer owns everything it needs; the request may be gone when it runs.
    background_->Submit([store = store_, labels = *labels, ruleID = rule->ID,
                         sourceName = source->Name, event = msg->event, data = std::move(msg->data),
                         content = *text]() {
      std::string payload = EncodeData(data);
      const base::Ctx bg = base::Ctx::Background();
      for (const auto& label : labels) {
        model::MessageLog row;
        row.RuleID = ruleID;
        row.ChannelID = parseChannelID(label);
        row.Source = sourceName;
        row.Event = event;
        row.Payload = payload;
        row.Content = content;
        row.Status = "pending";
        row.RetryCount = 0;
        // A failed insert is dropped, and counted.
        if (!store->CreateMessageLog(bg, row)) metrics::CountMessageLogWriteFailure();
      }
    });
  }

  count(metrics::Outcome::kAccepted);
  logging::Info("notification accepted",
                {{"source", source->Name}, {"event", msg->event}, {"channels", labels}});

  json::Writer w;
  w.BeginObject().Key("accepted").Bool(true).Key("channels");
  if (labels) {
    w.BeginArray();
    for (const auto& l : *labels) w.String(l);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("matched").Bool(true).EndObject();
  c.JSON(200, w.Take());
}

}  // namespace handler

// Notifier: the steps of one notification, from the raw payload to deliveries under way.
#include "base/utf8_text.h"
#include "condition/condition.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "json/json.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "parser/parser.h"

namespace engine {

namespace {

std::string EncodeData(const json::Object& data) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : data) w.Key(k).Value(v);
  w.EndObject();
  return w.Take();
}

Outcome Fail(Outcome::Kind kind, std::string error = {}) {
  Outcome o;
  o.kind = kind;
  o.error = std::move(error);
  return o;
}

}  // namespace

std::string FallbackContent(std::string_view templateName, std::string_view error,
                            const json::Object& data) {
  std::string out = "template ";
  out += templateName;
  out += " failed: ";
  out += error;
  out += '\n';
  out += base::CutUTF8(EncodeData(data), kFallbackPayloadBytes);
  return out;
}

Outcome Notifier::Silence(const base::Ctx& ctx, const model::Source& source,
                          const parser::ParsedMessage& msg, Matcher::Matched& matched,
                          int64_t silence, Mode mode) {
  const model::Rule& rule = matched.rule;
  Outcome out;
  out.kind = Outcome::Kind::kSilenced;
  out.rule_id = rule.ID;
  out.silence_id = silence;
  // Without its channels the notification is still muted: only its rows are missing.
  auto channels = router_->Channels(ctx, rule.ID, std::move(matched.cached_channels));
  if (!channels) {
    logging::Error("get channels for rule", {{"rule_id", rule.ID}, {"error", channels.error()}});
  }
  if (channels) {
    for (const auto& ch : *channels) out.channels.push_back({ch.id, ch.type});
  }
  if (mode == kDryRun) return out;

  if (!out.channels.empty()) {
    model::MessageLog proto;
    proto.RuleID = rule.ID;
    proto.Source = source.Name;
    proto.Event = msg.event;
    proto.Payload = EncodeData(msg.data);
    proto.Status = "silenced";
    proto.ErrorMsg = "silenced by " + std::to_string(silence);
    deliveries_->BoundForStorage(proto);
    std::vector<model::MessageLog> rows(out.channels.size(), proto);
    for (size_t i = 0; i < rows.size(); ++i) rows[i].ChannelID = out.channels[i].id;
    deliveries_->WriteRows(std::move(rows));
  }
  logging::Info("notification silenced",
                {{"source", source.Name}, {"event", msg.event}, {"silence_id", silence}});
  return out;
}

Outcome Notifier::Notify(const base::Ctx& ctx, const model::Source& source,
                         const parser::Input& input, Mode mode) {
  using Kind = Outcome::Kind;
  const bool limited = mode == kDeliver && rate_limit_.cache != nullptr;
  auto refused = [](const base::Result<cache::RateDecision>& d) {
    Outcome o = Fail(Kind::kRateLimited);
    o.retry_after = d->retry_after;
    return o;
  };
  // A payload that does not parse still counts against the limit, and a refusal wins.
  auto parseError = [&](Kind kind, std::string error) {
    if (limited) {
      auto d = rate_limit_.cache->CheckRateLimit(ctx, source.ID, rate_limit_.per_second);
      if (d && !d->allowed) return refused(d);
    }
    return Fail(kind, std::move(error));
  };
  if (mode == kDryRun && rate_limit_.cache != nullptr) {
    // Dry runs are counted in a window of their own: they take nothing from the deliveries'
    // allowance, yet each renders a template, so a key holder cannot run them without bound.
    auto d = rate_limit_.cache->CheckDryRunRateLimit(ctx, source.ID, rate_limit_.per_second);
    if (d && !d->allowed) return refused(d);
  }
  auto p = parser::NewParser(source.ParseMode, source.ParsePattern);
  if (!p) return parseError(Kind::kParserSetup, p.error().message);
  auto msg = (*p)->ParseRequest(input);
  if (!msg) return parseError(Kind::kParseFailed, msg.error().message);

  std::optional<cache::Cache::RuleAndChannels> looked_up;
  if (limited) {
    auto both = rate_limit_.cache->CheckRateLimitAndGetRule(ctx, source.ID, rate_limit_.per_second,
                                                            msg->event);
    if (both.admission && !both.admission->allowed) return refused(both.admission);
    looked_up = std::move(both.lookup);
  }
  auto matched = matcher_->Match(ctx, source.ID, msg->event, std::move(looked_up));
  if (!matched) {
    if (matched.error().IsNotFound()) return Fail(Kind::kUnmatched);
    // Telling the source "no rule" would make it drop the notification for good.
    logging::Error("match rule failed",
                   {{"source", source.Name}, {"event", msg->event}, {"error", matched.error()}});
    return Fail(Kind::kUnavailable);
  }
  const model::Rule* rule = &matched->rule;

  if (rule->Conditions) {
    // Conditions that do not decode are ignored: the notification goes through.
    if (auto conds = model::DecodeConditions(*rule->Conditions)) {
      if (!condition::Evaluate(*conds, msg->data)) {
        Outcome filtered = Fail(Kind::kFiltered);
        filtered.rule_id = rule->ID;
        return filtered;
      }
    }
  }

  if (int64_t silence = internal::FindSilence(*store_, ctx, source.Name, msg->event, msg->data)) {
    return Silence(ctx, source, *msg, *matched, silence, mode);
  }

  // With kDeliver a template that is gone or fails still reaches the channels, as a fallback
  // message; only then is the template's name looked up (the text may have come without it).
  const bool deliverAnyway = on_render_failure_ == OnRenderFailure::kDeliver;
  const auto byID = [&] { return "#" + std::to_string(rule->TemplateID); };
  std::string renderError;
  std::optional<std::string> templateName;
  if (!matched->template_text) {
    auto tmpl = store_->GetTemplate(ctx, rule->TemplateID);
    if (tmpl) {
      templateName = std::move(tmpl->Name);
      matched->template_text = std::move(tmpl->Content);
    } else if (tmpl.error().IsUnavailable()) {
      return Fail(Kind::kUnavailable);
    } else if (!deliverAnyway) {
      return Fail(Kind::kTemplateMissing);
    } else {
      renderError = "template not found";
      templateName = byID();
    }
  }
  std::string text;
  if (renderError.empty()) {
    auto rendered = renderer_->Render(*matched->template_text, msg->data);
    if (rendered) {
      text = std::move(*rendered);
    } else if (!deliverAnyway) {
      return Fail(Kind::kRenderFailed, rendered.error().message);
    } else {
      renderError = std::move(rendered.error().message);
    }
  }
  if (!renderError.empty()) {
    if (!templateName) {
      auto tmpl = store_->GetTemplate(ctx, rule->TemplateID);
      templateName = tmpl ? std::move(tmpl->Name) : byID();
    }
    text = FallbackContent(*templateName, renderError, msg->data);
  }

  auto channels = router_->Channels(ctx, rule->ID, std::move(matched->cached_channels));
  if (!channels) {
    logging::Error("get channels for rule", {{"rule_id", rule->ID}, {"error", channels.error()}});
    return Fail(Kind::kUnavailable);
  }

  Outcome out;
  out.kind = Kind::kAccepted;
  out.rule_id = rule->ID;
  out.render_error = renderError;
  if (mode == kDryRun) {
    out.content = std::move(text);
    for (const auto& ch : *channels) out.channels.push_back({ch.id, ch.type});
    return out;
  }

  // A repeat of a notification accepted before is answered as that one was, and delivers
  // nothing. The key is taken before any row is written, so two repeats at once cannot both go
  // through.
  std::optional<std::string> key;
  if (idempotency_keys_ && input.header) key = input.header("Idempotency-Key");
  if (key) {
    auto claim = store_->ClaimRequestKey(ctx, source.ID, *key, kKeyStale);
    if (!claim) {
      logging::Error("idempotency key", {{"source", source.Name}, {"error", claim.error()}});
      return Fail(Kind::kUnavailable);
    }
    if (claim->kind == store::RequestKeyClaim::kInProgress) return Fail(Kind::kKeyInProgress);
    if (claim->kind == store::RequestKeyClaim::kAnswered) {
      Outcome again = internal::ReplayKeyAnswer(claim->answer);
      again.rule_id = rule->ID;
      logging::Info("notification repeated", {{"source", source.Name}, {"event", msg->event}});
      return again;
    }
  }
  // Not accepted after all: a repeat may try again.
  auto letGo = [&] {
    if (!key) return;
    if (auto st = store_->ReleaseRequestKey(base::Ctx::Background(), source.ID, *key); !st) {
      logging::Warn("release idempotency key", {{"error", st.error()}});
    }
  };

  std::vector<DeliveryJob> jobs;
  jobs.reserve(channels->size());
  for (auto& ch : *channels) {
    out.channels.push_back({ch.id, ch.type});
    jobs.push_back(internal::NewDeliveryJob(source.Name, msg->event, ch.id, std::move(ch.type),
                                            ch.config, text));
  }

  if (!jobs.empty()) {
    // One row per channel, in the form the database accepts; the deliveries keep the bytes.
    model::MessageLog proto;
    proto.RuleID = rule->ID;
    proto.Source = source.Name;
    proto.Event = msg->event;
    proto.Payload = EncodeData(msg->data);
    proto.Content = text;
    proto.Status = "pending";
    proto.RetryCount = 0;
    deliveries_->BoundForStorage(proto);
    std::vector<model::MessageLog> rows(jobs.size(), proto);
    for (size_t i = 0; i < jobs.size(); ++i) rows[i].ChannelID = jobs[i].channel_id;

    if (deliveries_->options().record_outcome) {
      // The rows exist before the answer: a notification answered 200 is delivered even if
      // this process dies right after answering.
      auto st = deliveries_->WritePendingRows(rows);
      if (!st) metrics::CountMessageLogWriteFailure();
      if (!st && st.error().IsUnavailable()) {
        logging::Error("create message_log failed", {{"error", st.error()}});
        letGo();
        return Fail(Kind::kUnavailable);
      }
      if (!st) {
        logging::Error("create message_log failed", {{"error", st.error()}});
      } else {
        for (size_t i = 0; i < jobs.size(); ++i) jobs[i].row_id = rows[i].ID;
      }
    } else {
      deliveries_->WriteRows(std::move(rows));
    }
  }
  for (auto& job : jobs) deliveries_->Deliver(std::move(job));
  if (key) {
    auto st = store_->AnswerRequestKey(base::Ctx::Background(), source.ID, *key,
                                       internal::KeyAnswer(out));
    if (!st) logging::Warn("answer idempotency key", {{"error", st.error()}});
  }

  std::vector<std::string> labels;
  labels.reserve(out.channels.size());
  for (const auto& ch : out.channels) labels.push_back(Label(ch));
  if (renderError.empty()) {
    logging::Info(
        "notification accepted",
        {{"source", source.Name}, {"event", msg->event}, {"channels", std::move(labels)}});
  } else {
    logging::Info("notification accepted", {{"source", source.Name},
                                            {"event", msg->event},
                                            {"channels", std::move(labels)},
                                            {"render_error", renderError}});
  }
  return out;
}

}  // namespace engine

// Administration of routing rules. Clients name the source, template and channels; the names
// are resolved to identifiers here, so the store only ever sees identifiers.
#include <optional>
#include <vector>

#include "handler/admin_answer.h"
#include "handler/audit.h"
#include "handler/handler.h"
#include "handler/internal.h"

namespace handler {
namespace {

struct createRuleReq {
  std::string SourceName;
  std::string Event;
  std::string TemplateName;
  std::vector<std::string> Channels;
  std::vector<model::Condition> Conditions;
  int64_t Enabled = 0;
};

base::Status bindRule(std::string_view body, createRuleReq& req) {
  json::RequestBinder b("createRuleReq", "handler.createRuleReq");
  b.Text("source_name", "SourceName", &req.SourceName, json::Rule::kRequired)
      .Text("event", "Event", &req.Event, json::Rule::kRequired)
      .Text("template_name", "TemplateName", &req.TemplateName, json::Rule::kRequired)
      .TextList("channels", "Channels", &req.Channels)
      .RecordList("conditions", "Conditions", &req.Conditions, conditionRecord())
      .Int("enabled", "Enabled", &req.Enabled);
  return b.Bind(body);
}

// The stored form of the request's conditions: none at all (NULL) for an empty list.
std::optional<std::string> condsJSON(const std::vector<model::Condition>& conditions) {
  if (conditions.empty()) return std::nullopt;
  return model::EncodeConditions(conditions);
}

// The identifiers of the named channels in the order given, duplicates kept; no list at all
// when no names were given, so that an update leaves the rule's links alone. The first failed
// lookup is returned as the store reported it.
base::Result<std::optional<std::vector<int64_t>>> resolveChannelNames(
    store::Store& store, const base::Ctx& ctx, const std::vector<std::string>& names) {
  if (names.empty()) return std::optional<std::vector<int64_t>>();
  std::vector<int64_t> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) {
    auto ch = store.GetChannelByName(ctx, name);
    if (!ch) return std::unexpected(ch.error());
    ids.push_back(ch->ID);
  }
  return std::optional<std::vector<int64_t>>(std::move(ids));
}

// Clears what the notify path may have cached of a rule: its match entry under the source and
// event it had (`before`, read ahead of the change, or after a switch) and its channel list.
// When the rule could not be read, every cached match goes.
void forgetRule(cache::Cache* cache, int64_t id, const base::Result<model::Rule>& before) {
  if (cache == nullptr) return;
  base::Ctx ctx = invalidationCtx();
  if (before) {
    (void)cache->InvalidateRule(ctx, before->SourceID, before->Event);
  } else {
    (void)cache->InvalidateAllRules(ctx);
  }
  (void)cache->InvalidateChannels(ctx, id);
}

// The rule a create or update writes: resolved identifiers plus the request's own values.
model::Rule ruleFrom(const createRuleReq& req, int64_t sourceID, int64_t templateID) {
  model::Rule r;
  r.SourceID = sourceID;
  r.Event = req.Event;
  r.TemplateID = templateID;
  r.Conditions = condsJSON(req.Conditions);
  r.Enabled = req.Enabled;
  return r;
}

}  // namespace

void RuleHandler::Create(http::Context& c) {
  createRuleReq req;
  if (auto st = bindRule(c.Body(), req); !st) return answerError(c, 400, st.error().message);
  // A rule is always created switched on; Disable switches it off afterwards.
  if (req.Enabled == 0) req.Enabled = 1;
  auto src = store_->GetSourceByName(c.Ctx(), req.SourceName);
  if (!src) return answerError(c, 400, "source not found: " + req.SourceName);
  auto tmpl = store_->GetTemplateByName(c.Ctx(), req.TemplateName);
  if (!tmpl) return answerError(c, 400, "template not found: " + req.TemplateName);
  auto ids = resolveChannelNames(*store_, c.Ctx(), req.Channels);
  if (!ids) return answerError(c, 400, ids.error().message);

  model::Rule r = ruleFrom(req, src->ID, tmpl->ID);
  store::Audit audit = createAudit(c, "rule", r);
  answerCreated(c, store_->CreateRule(c.Ctx(), r, *ids, &audit), r);
}

void RuleHandler::List(http::Context& c) { answerList(c, store_->ListRules(c.Ctx())); }

void RuleHandler::Get(http::Context& c) {
  answerRead(c, store_->GetRule(c.Ctx(), pathID(c)), "rule not found");
}

void RuleHandler::Update(http::Context& c) {
  int64_t id = pathID(c);
  createRuleReq req;
  if (auto st = bindRule(c.Body(), req); !st) return answerError(c, 400, st.error().message);
  auto src = store_->GetSourceByName(c.Ctx(), req.SourceName);
  if (!src) return answerError(c, 400, "source not found");
  auto tmpl = store_->GetTemplateByName(c.Ctx(), req.TemplateName);
  if (!tmpl) return answerError(c, 400, "template not found");
  auto ids = resolveChannelNames(*store_, c.Ctx(), req.Channels);
  if (!ids) return answerError(c, 400, ids.error().message);

  // An update overwrites: an absent "enabled" stores 0 and switches the rule off.
  model::Rule r = ruleFrom(req, src->ID, tmpl->ID);
  auto before = store_->GetRule(c.Ctx(), id);
  store::Audit audit = changeAudit(c, "update", "rule", id, before, std::optional(r));
  // The entries under the request's source and event, and those under the source and event
  // the rule had before, which would otherwise keep matching it there.
  answerChanged(c, store_->UpdateRule(c.Ctx(), id, r, *ids, &audit), [&] {
    if (cache_ != nullptr) (void)cache_->InvalidateRule(invalidationCtx(), src->ID, req.Event);
    forgetRule(cache_, id, before);
  });
}

void RuleHandler::Delete(http::Context& c) {
  int64_t id = pathID(c);
  auto before = store_->GetRule(c.Ctx(), id);
  store::Audit audit = changeAudit<model::Rule>(c, "delete", "rule", id, before, std::nullopt);
  answerChanged(c, store_->DeleteRule(c.Ctx(), id, &audit),
                [&] { forgetRule(cache_, id, before); });
}

void RuleHandler::setEnabled(http::Context& c, bool enabled) {
  int64_t id = pathID(c);
  auto before = store_->GetRule(c.Ctx(), id);
  std::optional<model::Rule> after;
  if (before) {
    after = *before;
    after->Enabled = enabled ? 1 : 0;
  }
  store::Audit audit =
      changeAudit(c, enabled ? "enable" : "disable", "rule", id, before, std::move(after));
  // Enabling clears as well: another rule of the same source and event may be cached.
  answerChanged(c, store_->SetRuleEnabled(c.Ctx(), id, enabled, &audit),
                [&] { forgetRule(cache_, id, before); });
}

void RuleHandler::setChannelEnabled(http::Context& c, bool enabled) {
  int64_t id = pathID(c);
  // ":channel_id" is the channel's identifier, not the link's.
  const int64_t channelID = pathID(c, "channel_id");
  // The audit's object is the rule; its record after is the link as switched.
  store::Audit audit = auditOf(c, enabled ? "enable_channel" : "disable_channel", "rule", id);
  audit.After = [&](int64_t) {
    model::RuleChannel link;
    link.RuleID = id;
    link.ChannelID = channelID;
    link.Enabled = enabled ? 1 : 0;
    return auditJSON(link);
  };
  answerChanged(c, store_->SetRuleChannelEnabled(c.Ctx(), id, channelID, enabled, &audit), [&] {
    if (cache_ != nullptr) (void)cache_->InvalidateChannels(invalidationCtx(), id);
  });
}

void RuleHandler::Enable(http::Context& c) { setEnabled(c, true); }
void RuleHandler::Disable(http::Context& c) { setEnabled(c, false); }
void RuleHandler::EnableChannel(http::Context& c) { setChannelEnabled(c, true); }
void RuleHandler::DisableChannel(http::Context& c) { setChannelEnabled(c, false); }

}  // namespace handler

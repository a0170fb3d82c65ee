// Administration of routing rules. Clients name the source, template and channels; the names
// are resolved to identifiers here, so the store only ever sees identifiers.
#include <optional>
#include <vector>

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

const json::TextRecord<model::Condition>& conditionRecord() {
  static const json::TextRecord<model::Condition> spec{"Condition",
                                                       "model.Condition",
                                                       {{"field", &model::Condition::Field},
                                                        {"op", &model::Condition::Op},
                                                        {"value", &model::Condition::Value}}};
  return spec;
}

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
  if (auto st = store_->CreateRule(c.Ctx(), r, *ids); !st) {
    return answerError(c, 409, st.error().message);
  }
  answerRecord(c, 201, r);
}

void RuleHandler::List(http::Context& c) {
  auto list = store_->ListRules(c.Ctx());
  if (!list) return answerError(c, 500, list.error().message);
  answerRecord(c, 200, *list);
}

void RuleHandler::Get(http::Context& c) {
  auto r = store_->GetRule(c.Ctx(), pathID(c));
  if (!r) return answerError(c, 404, "rule not found");
  answerRecord(c, 200, *r);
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
  if (auto st = store_->UpdateRule(c.Ctx(), id, r, *ids); !st) {
    return answerError(c, 500, st.error().message);
  }
  // The entries under the request's source and event; a rule moved away from its former
  // source or event keeps matching there until that entry expires.
  if (cache_ != nullptr) {
    (void)cache_->InvalidateRule(c.Ctx(), src->ID, req.Event);
    (void)cache_->InvalidateChannels(c.Ctx(), id);
  }
  answerOK(c);
}

void RuleHandler::Delete(http::Context& c) {
  if (auto st = store_->DeleteRule(c.Ctx(), pathID(c)); !st) {
    return answerError(c, 500, st.error().message);
  }
  answerOK(c);
}

void RuleHandler::setEnabled(http::Context& c, bool enabled) {
  if (auto st = store_->SetRuleEnabled(c.Ctx(), pathID(c), enabled); !st) {
    return answerError(c, 500, st.error().message);
  }
  answerOK(c);
}

void RuleHandler::setChannelEnabled(http::Context& c, bool enabled) {
  // ":channel_id" is the channel's identifier, not the link's.
  if (auto st = store_->SetRuleChannelEnabled(c.Ctx(), pathID(c), pathID(c, "channel_id"), enabled);
      !st) {
    return answerError(c, 500, st.error().message);
  }
  answerOK(c);
}

void RuleHandler::Enable(http::Context& c) { setEnabled(c, true); }
void RuleHandler::Disable(http::Context& c) { setEnabled(c, false); }
void RuleHandler::EnableChannel(http::Context& c) { setChannelEnabled(c, true); }
void RuleHandler::DisableChannel(http::Context& c) { setChannelEnabled(c, false); }

}  // namespace handler

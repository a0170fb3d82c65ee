#include "engine/engine.h"

namespace engine {
namespace {

// A rule rebuilt from a cache entry carries only what the entry holds: the caller's source and
// event, zero times and Enabled 0. Callers use ID, TemplateID and Conditions.
model::Rule FromCached(const cache::CachedRule& cr, int64_t sourceID, std::string_view event) {
  model::Rule r;
  r.ID = cr.rule_id;
  r.SourceID = sourceID;
  r.Event = std::string(event);
  r.TemplateID = cr.template_id;
  if (!cr.conditions.empty() && cr.conditions != "null") r.Conditions = cr.conditions;
  return r;
}

}  // namespace

base::Result<model::Rule> Matcher::Match(const base::Ctx& ctx, int64_t sourceID,
                                         std::string_view event) {
  if (cache_ != nullptr) {
    if (auto cached = cache_->GetRule(ctx, sourceID, event)) {
      return FromCached(*cached, sourceID, event);
    }
  }
  auto rule = store_->GetRuleBySourceEvent(ctx, sourceID, event);
  if (!rule) return base::FailWrap("match rule", rule.error());
  if (cache_ != nullptr) {
    if (auto tmpl = store_->GetTemplate(ctx, rule->TemplateID)) {
      cache::CachedRule cr{rule->ID, rule->TemplateID, std::move(tmpl->Content),
                           rule->Conditions.value_or("")};
      (void)cache_->SetRule(ctx, sourceID, event, cr);
    }
  }
  return rule;
}

}  // namespace engine

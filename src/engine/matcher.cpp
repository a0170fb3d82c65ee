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

base::Result<Matcher::Matched> Matcher::Match(
    const base::Ctx& ctx, int64_t sourceID, std::string_view event,
    std::optional<cache::Cache::RuleAndChannels> looked_up) {
  Matched m;
  if (cache_ != nullptr) {
    auto cached =
        looked_up ? std::move(*looked_up) : cache_->GetRuleAndChannels(ctx, sourceID, event);
    if (cached.rule) {
      m.rule = FromCached(*cached.rule, sourceID, event);
      if (template_text_) m.template_text = std::move(cached.rule->content);
      m.cached_channels = std::move(cached.channels);
      return m;
    }
  }
  auto read = store_->GetRuleWithTemplate(ctx, sourceID, event);
  if (read) {
    m.rule = std::move(read->rule);
    // Read from the database by this request: as fresh as a read of the template of its own.
    m.template_text = std::move(read->template_content);
  } else if (read.error().IsNotFound() || read.error().IsUnavailable()) {
    return base::FailWrap("match rule", read.error());
  } else {
    // The joined read also fails when only the template cannot be read (a table gone or
    // reshaped); the rule alone then decides, as it always did, and the caller reads the
    // template and answers its failure.
    auto rule = store_->GetRuleBySourceEvent(ctx, sourceID, event);
    if (!rule) return base::FailWrap("match rule", rule.error());
    m.rule = std::move(*rule);
  }
  if (cache_ != nullptr && m.template_text) {
    cache::CachedRule cr{m.rule.ID, m.rule.TemplateID, *m.template_text,
                         m.rule.Conditions.value_or("")};
    (void)cache_->SetRule(ctx, sourceID, event, cr);
  }
  return m;
}

}  // namespace engine

#include <chrono>
#include <utility>

#include "engine/engine.h"

namespace engine {

base::Result<std::vector<cache::CachedChannel>> Router::LinkedChannels(const base::Ctx& ctx,
                                                                       int64_t ruleID) {
  auto links = store_->GetRuleChannels(ctx, ruleID);
  if (!links) return std::unexpected(links.error());
  std::vector<cache::CachedChannel> channels;
  channels.reserve(links->size());
  for (const auto& link : *links) {
    auto ch = store_->GetChannel(ctx, link.ChannelID);
    if (!ch) {
      // A channel deleted behind its link is left out without a trace; one that could not be
      // read is not: leaving it out would drop its delivery unseen.
      if (ch.error().IsNotFound()) continue;
      return std::unexpected(ch.error());
    }
    channels.push_back({ch->ID, std::move(ch->Type), std::move(ch->Config)});
  }
  return channels;
}

base::Result<std::vector<cache::CachedChannel>> Router::Channels(
    const base::Ctx& ctx, int64_t ruleID,
    std::optional<base::Result<std::vector<cache::CachedChannel>>> cached) {
  if (cache_ != nullptr) {
    if (!cached) cached = cache_->GetChannels(ctx, ruleID);
    if (*cached) return std::move(**cached);
  }
  std::vector<cache::CachedChannel> channels;
  // Links whose channel was deleted behind them are left out without a trace.
  if (auto targets = store_->GetRuleTargets(ctx, ruleID)) {
    channels.reserve(targets->size());
    for (auto& ch : *targets) {
      channels.push_back({ch.ID, std::move(ch.Type), std::move(ch.Config)});
    }
  } else if (targets.error().IsUnavailable()) {
    return std::unexpected(targets.error());
  } else {
    // The joined read also fails when only the channel table cannot be read (gone or
    // reshaped); reading the links first keeps a rule without links answerable then.
    auto read = LinkedChannels(ctx, ruleID);
    if (!read) return std::unexpected(read.error());
    channels = std::move(*read);
  }
  if (cache_ != nullptr) (void)cache_->SetChannels(ctx, ruleID, channels);
  return channels;
}

}  // namespace engine

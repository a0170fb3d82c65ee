#include <chrono>
#include <utility>

#include "engine/engine.h"

namespace engine {

base::Result<std::vector<cache::CachedChannel>> Router::Channels(const base::Ctx& ctx,
                                                                 int64_t ruleID) {
  if (cache_ != nullptr) {
    if (auto cached = cache_->GetChannels(ctx, ruleID)) return std::move(*cached);
  }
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
  if (cache_ != nullptr) (void)cache_->SetChannels(ctx, ruleID, channels);
  return channels;
}

}  // namespace engine

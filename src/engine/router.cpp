#include <chrono>
#include <utility>

#include "engine/engine.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace engine {

base::Result<std::vector<cache::CachedChannel>> Router::getChannels(const base::Ctx& ctx,
                                                                    int64_t ruleID) {
  if (cache_ != nullptr) {
    if (auto cached = cache_->GetChannels(ctx, ruleID)) return std::move(*cached);
  }
  auto links = store_->GetRuleChannels(ctx, ruleID);
  if (!links) return std::unexpected(links.error());
  std::vector<cache::CachedChannel> channels;
  channels.reserve(links->size());
  for (const auto& link : *links) {
    // A channel deleted behind its link is left out without a trace.
    auto ch = store_->GetChannel(ctx, link.ChannelID);
    if (!ch) continue;
    channels.push_back({ch->ID, std::move(ch->Type), std::move(ch->Config)});
  }
  if (cache_ != nullptr) (void)cache_->SetChannels(ctx, ruleID, channels);
  return channels;
}

std::optional<std::vector<std::string>> Router::Labels(const base::Ctx& ctx, int64_t ruleID) {
  auto channels = getChannels(ctx, ruleID);
  if (!channels) return std::nullopt;
  std::vector<std::string> labels;
  labels.reserve(channels->size());
  for (const auto& ch : *channels) labels.push_back(ch.type + ":" + std::to_string(ch.id));
  return labels;
}

std::optional<std::vector<std::string>> Router::Route(const base::Ctx& ctx, const model::Rule& rule,
                                                      const std::string& title,
                                                      const std::string& content) {
  auto channels = getChannels(ctx, rule.ID);
  if (!channels) {
    logging::Error("get channels for rule", {{"rule_id", rule.ID}, {"error", channels.error()}});
    return std::nullopt;
  }
  std::vector<std::string> labels;
  labels.reserve(channels->size());
  for (auto& ch : *channels) {
    labels.push_back(ch.type + ":" + std::to_string(ch.id));
    auto sender = senderFactory_(ch.type);
    if (!sender) {
      logging::Error("create sender", {{"type", ch.type}, {"error", sender.error()}});
      continue;
    }
    // The attempt outlives the request and the sender: it gets copies of what it uses.
    sender->get()->Start(
        title, content, ch.config.value_or(""),
        [id = ch.id, type = ch.type,
         start = std::chrono::steady_clock::now()](adapter::Attempt sent) {
          metrics::CountDelivery(
              type, sent.status ? metrics::DeliveryResult::kSent : metrics::DeliveryResult::kFailed,
              std::chrono::steady_clock::now() - start);
          if (!sent.status) {
            logging::Error(
                "send failed",
                {{"channel_type", type}, {"channel_id", id}, {"error", sent.status.error()}});
          } else {
            logging::Info("sent", {{"channel_type", type}, {"channel_id", id}});
          }
        });
  }
  return labels;
}

}  // namespace engine

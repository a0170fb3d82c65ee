// The notification pipeline's engine: the Matcher finds the enabled rule of a (source, event),
// the Renderer turns a template and a data map into the message text, and the Router hands
// that text to every enabled channel of the rule as background delivery attempts.
//
// Matcher and Router read through the optional Cache (a null pointer when the service runs
// without Redis) and fall back to the Store on any cache failure, refilling the cache; cache
// failures are never reported. Both are shared by all requests and hold no mutable state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/adapter.h"
#include "base/ctx.h"
#include "base/error.h"
#include "cache/cache.h"
#include "engine/renderer.h"
#include "model/model.h"
#include "store/store.h"

namespace engine {

class Matcher {
 public:
  Matcher(store::Store* store, cache::Cache* cache) : store_(store), cache_(cache) {}

  // The enabled rule for (sourceID, event): from the cache when it has the entry, else from
  // the database ("match rule: <store error>" when there is none or the read fails), in which
  // case the entry is written back together with the template's text when that read succeeds.
  base::Result<model::Rule> Match(const base::Ctx& ctx, int64_t sourceID, std::string_view event);

 private:
  store::Store* store_;
  cache::Cache* cache_;
};

inline std::unique_ptr<Matcher> NewMatcher(store::Store* store, cache::Cache* cache) {
  return std::make_unique<Matcher>(store, cache);
}

// Makes a new sender for a channel type name; bound at start-up to the SMTP settings.
using SenderFactory =
    std::function<base::Result<std::unique_ptr<adapter::ChannelSender>>(std::string_view type)>;

class Router {
 public:
  Router(store::Store* store, cache::Cache* cache, SenderFactory senderFactory)
      : store_(store), cache_(cache), senderFactory_(std::move(senderFactory)) {}

  // Labels "type:id" of every channel of the rule, in list order, each appended before its
  // sender is made; one delivery attempt is started (ChannelSender::Start) per channel that got
  // a sender, its outcome logged ("sent" / "send failed"). nullopt when the channel lookup
  // failed (logged as "get channels for rule"). Never waits for a delivery.
  std::optional<std::vector<std::string>> Route(const base::Ctx& ctx, const model::Rule& rule,
                                                const std::string& title,
                                                const std::string& content);

  // The labels Route would answer for the rule, without starting anything (dry runs); nullopt
  // when the channel lookup failed.
  std::optional<std::vector<std::string>> Labels(const base::Ctx& ctx, int64_t ruleID);

  // The rule's channels: the cached list, else the enabled links read from the database, each
  // linked channel that can still be read, then cached (an empty list too).
  base::Result<std::vector<cache::CachedChannel>> getChannels(const base::Ctx& ctx, int64_t ruleID);

 private:
  store::Store* store_;
  cache::Cache* cache_;
  SenderFactory senderFactory_;
};

inline std::unique_ptr<Router> NewRouter(store::Store* store, cache::Cache* cache,
                                         SenderFactory senderFactory) {
  return std::make_unique<Router>(store, cache, std::move(senderFactory));
}

}  // namespace engine

// Cache: rule matches and rule channel lists kept in Redis, plus the per-source rate limit.
//
// Keys (in the configured Redis database), each written with a 300 s expiry:
//   "notify:rule:7:deploy"  source id, event name  -> one CachedRule as JSON
//   "notify:channels:12"    rule id                -> JSON array of CachedChannel; empty -> null
// Values are compact JSON with members in field order ('<' '>' '&' escaped). Reading ignores
// unknown members and leaves missing ones empty; a stored null channel list reads back empty.
// A missing key is the error "redis: nil" (kind not found); a value that does not decode is
// the decoder's error. Callers treat every error of a Get as a miss.
//
// Rate limit: "ratelimit:7" holds the admissions of source 7 within the last second, scored by
// their time (ms); each member is unique ("<ms>-<process tag>-<sequence>"), so admissions in
// the same millisecond count apart. One atomic server-side script decides and records each
// request.
//
// Send budgets: "notify:sendrate:<SHA-1 of the destination>" holds the sends to one
// destination (a robot's URL, its token included, which so never appears in Redis) within its
// window, scored by their time (ms). One atomic script grants the slots of many destinations
// at once.
//
// All operations are safe for concurrent use and check ctx for cancellation before sending.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "redis/redis.h"

namespace cache {

using base::Result;
using base::Status;

struct CachedRule {
  int64_t rule_id = 0;
  int64_t template_id = 0;
  std::string content;     // the template's text when the entry was written
  std::string conditions;  // the rule's conditions JSON as text; empty when it has none
  friend bool operator==(const CachedRule&, const CachedRule&) = default;
};

struct CachedChannel {
  int64_t id = 0;
  std::string type;
  std::optional<std::string> config;  // raw JSON; absent is written as null
  friend bool operator==(const CachedChannel&, const CachedChannel&) = default;
};

struct RateDecision {
  bool allowed = false;
  int64_t retry_after = 1;  // seconds: 0 when allowed, 1 when refused
};

// Slots wanted from one destination's send budget: at most `limit` sends in any `window`.
struct SlotRequest {
  std::string_view destination;
  int64_t limit = 0;
  std::chrono::milliseconds window{0};
  int64_t wanted = 1;
};
struct SlotGrant {
  int64_t granted = 0;                // slots taken, at most wanted
  std::chrono::milliseconds wait{0};  // fewer granted than wanted: until the next slot frees
};

// The Redis key of a destination's send budget.
std::string sendBudgetKey(std::string_view destination);

inline constexpr int kTTLSeconds = 300;

class Cache {
 public:
  explicit Cache(std::unique_ptr<redis::Client> rdb);

  Result<CachedRule> GetRule(const base::Ctx& ctx, int64_t sourceID, std::string_view event);

  // The rule entry and, in the same round trip, the channel list of the rule it names (read
  // together by a server-side script, so both come from one moment). channels is empty
  // (nullopt) when the rule lookup failed or its entry does not name its rule where the script
  // looks for it; then the caller reads the channels on its own. Each lookup counts as
  // GetRule / GetChannels would.
  struct RuleAndChannels {
    Result<CachedRule> rule;
    std::optional<Result<std::vector<CachedChannel>>> channels;
  };
  RuleAndChannels GetRuleAndChannels(const base::Ctx& ctx, int64_t sourceID,
                                     std::string_view event);
  Status SetRule(const base::Ctx& ctx, int64_t sourceID, std::string_view event,
                 const CachedRule& cr);
  Status InvalidateRule(const base::Ctx& ctx, int64_t sourceID, std::string_view event);

  Result<std::vector<CachedChannel>> GetChannels(const base::Ctx& ctx, int64_t ruleID);
  Status SetChannels(const base::Ctx& ctx, int64_t ruleID,
                     const std::vector<CachedChannel>& channels);
  Status InvalidateChannels(const base::Ctx& ctx, int64_t ruleID);

  // Delete every rule entry of one source / of all sources (a cached rule carries its
  // template's text and there is no index from templates to rules). SCAN walk, one DEL per
  // key; failed deletions are counted, e.g. "invalidate by source 3: 2 deletions failed:
  // redis 127.0.0.1:6379: i/o timeout" with the first failure; otherwise a failed SCAN's error.
  Status InvalidateBySource(const base::Ctx& ctx, int64_t sourceID);
  Status InvalidateByTemplate(const base::Ctx& ctx, int64_t templateID);
  // Delete every rule entry of every source; on failure e.g. "invalidate rules: 3 deletions
  // failed: NOPERM this user has no permissions to run the 'del' command".
  Status InvalidateAllRules(const base::Ctx& ctx);
  // Delete every rule's channel list (no index maps a channel to the rules that list it), the
  // same way, e.g. "invalidate channel lists: 2 deletions failed: redis 127.0.0.1:6379: i/o
  // timeout".
  Status InvalidateAllChannels(const base::Ctx& ctx);

  // Admits the request when the source has fewer than limitPerSec admissions in the last
  // 1000 ms, and records it. One round trip (two the first time the server sees the script).
  // Errors, e.g. "rate limit check: redis 127.0.0.1:6379: i/o timeout"; the caller should
  // then admit the request.
  Result<RateDecision> CheckRateLimit(const base::Ctx& ctx, int64_t sourceID, int64_t limitPerSec);
  // The same for the source's dry runs, in a window of their own ("ratelimit:dry_run:<id>"):
  // they deliver nothing, so they take nothing from the notifications' allowance, but each
  // renders a template and is held to the same number per second.
  Result<RateDecision> CheckDryRunRateLimit(const base::Ctx& ctx, int64_t sourceID,
                                            int64_t limitPerSec);

  // CheckRateLimit and, when the request is admitted, GetRuleAndChannels, in one round trip
  // (one script). A refused request looks nothing up: lookup then holds "redis: nil". When the
  // script fails, both hold its error, wrapped as CheckRateLimit's.
  struct AdmissionAndRule {
    Result<RateDecision> admission;
    RuleAndChannels lookup;
  };
  AdmissionAndRule CheckRateLimitAndGetRule(const base::Ctx& ctx, int64_t sourceID,
                                            int64_t limitPerSec, std::string_view event);

  // Takes what each request's budget grants now, in order, recording the sends: one round
  // trip for all of them. Errors, e.g. "send budget: redis 127.0.0.1:6379: i/o timeout".
  Result<std::vector<SlotGrant>> TakeSendSlots(const base::Ctx& ctx,
                                               std::span<const SlotRequest> requests);

  // Whether the Redis server answers (readiness).
  Status Ping(const base::Ctx& ctx);

  Status Close();

  // With redis.reconnect: the server is away, and every operation fails at once (callers then
  // bypass the cache and admit requests) while the client keeps trying in the background.
  bool Away() const;

 private:
  std::unique_ptr<redis::Client> rdb_;
};

// What happens to the connection, for the log; each called on the client's own threads. With
// redis.reconnect: lost (the server went away, with the failure), recovered (it answers again,
// and the rule and channel entries that outlived the outage are cleared: changes made meanwhile
// could not clear them). In sentinel mode: switched (a new primary, "host:port").
struct Events {
  std::function<void(const base::Error&)> lost;
  std::function<void()> recovered;
  std::function<void(const std::string&)> switched;
};

// Connects to host:port (AUTH when a password is set, SELECT db), or to the primary the
// sentinels name, and PINGs within 3 s. Error, e.g. "redis ping: dial tcp 127.0.0.1:6379:
// Connection refused"; with settings.reconnect there is none: the cache starts away and
// keeps trying. pool_size: connections open at most at once (see redis::Options::pool_size);
// size it to the threads that use the cache at the same time, so that none of them waits for a
// connection.
Result<std::unique_ptr<Cache>> NewCache(const redis::Settings& settings, int pool_size = 16,
                                        Events events = {});

}  // namespace cache

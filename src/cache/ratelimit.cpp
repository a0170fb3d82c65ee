// Per-source sliding one-second window, decided and recorded atomically on the Redis server.
#include <chrono>
#include <string>

#include "cache/cache.h"
#include "cache/codec.h"

namespace cache {
namespace {

// admit(key, now, start, limit, member): whether the source whose sorted set of admissions is
// key has fewer than limit admissions after start, recording member scored by now when it has.
// Times are ms since the epoch, from the service's clock. Only admitted requests are recorded.
// The key, scores and window are those of earlier versions (whose member was the time itself),
// so old and new instances can share one Redis.
constexpr std::string_view kAdmitLua = R"lua(local function admit(key, now, start, limit, member)
  redis.call('ZREMRANGEBYSCORE', key, '-inf', start)
  if redis.call('ZCARD', key) >= tonumber(limit) then
    return false
  end
  redis.call('ZADD', key, now, member)
  redis.call('EXPIRE', key, 2)
  return true
end
)lua";

// KEYS[1] the window; ARGV: now, window start, limit, member. Returns 1 when admitted, else 0.
const redis::Script& rateLimitScript() {
  static const redis::Script script(std::string(kAdmitLua) +
                                    R"lua(if admit(KEYS[1], ARGV[1], ARGV[2], ARGV[3], ARGV[4]) then
  return 1
end
return 0
)lua");
  return script;
}

// The same decision, and for an admitted request the lookup of GetRuleAndChannels: KEYS[2] the
// rule entry, ARGV[5] the channel-list key without the rule id. Returns {0} when refused, else
// 1 followed by the lookup's elements.
const redis::Script& rateLimitAndRuleScript() {
  static const redis::Script script(
      std::string(kAdmitLua) + std::string(kRuleLookupLua) +
      R"lua(if not admit(KEYS[1], ARGV[1], ARGV[2], ARGV[3], ARGV[4]) then
  return {0}
end
local found = lookup(KEYS[2], ARGV[5])
table.insert(found, 1, 1)
return found
)lua");
  return script;
}

// "<now>-<process tag>-<sequence>": unique across requests of one millisecond and across the
// instances sharing the Redis server.
std::string admissionMember(const std::string& now) { return now + "-" + uniqueTag(); }

}  // namespace

namespace {

// The script's arguments for one check of the window at key at this moment.
struct Window {
  std::string key, now, start, limit, member;
  Window(std::string windowKey, int64_t limitPerSec) : key(std::move(windowKey)) {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    now = std::to_string(ms);
    start = std::to_string(ms - 1000);
    limit = std::to_string(limitPerSec);
    member = admissionMember(now);
  }
};

Result<RateDecision> decision(int64_t admitted) {
  if (admitted == 1) return RateDecision{true, 0};
  return RateDecision{false, 1};
}

Result<RateDecision> checkWindow(redis::Client& rdb, const base::Ctx& ctx, std::string key,
                                 int64_t limitPerSec) {
  Window w(std::move(key), limitPerSec);
  std::string_view keys[] = {w.key};
  std::string_view args[] = {w.now, w.start, w.limit, w.member};

  auto r = rdb.Run(ctx, rateLimitScript(), keys, args);
  if (!r) return base::FailWrap("rate limit check", r.error());
  if (r->kind != redis::Reply::Kind::Integer) {
    return base::Fail("rate limit check: redis: unexpected reply type for an integer");
  }
  return decision(r->integer);
}

}  // namespace

Result<RateDecision> Cache::CheckRateLimit(const base::Ctx& ctx, int64_t sourceID,
                                           int64_t limitPerSec) {
  return checkWindow(*rdb_, ctx, rateLimitKey(sourceID), limitPerSec);
}

Result<RateDecision> Cache::CheckDryRunRateLimit(const base::Ctx& ctx, int64_t sourceID,
                                                 int64_t limitPerSec) {
  return checkWindow(*rdb_, ctx, dryRunRateLimitKey(sourceID), limitPerSec);
}

Cache::AdmissionAndRule Cache::CheckRateLimitAndGetRule(const base::Ctx& ctx, int64_t sourceID,
                                                        int64_t limitPerSec,
                                                        std::string_view event) {
  Window w(rateLimitKey(sourceID), limitPerSec);
  std::string rule = ruleKey(sourceID, event);
  std::string prefix = channelsKeyPrefix();
  std::string_view keys[] = {w.key, rule};
  std::string_view args[] = {w.now, w.start, w.limit, w.member, prefix};

  AdmissionAndRule out{std::unexpected(redis::NilError()),
                       {std::unexpected(redis::NilError()), std::nullopt}};
  auto r = rdb_->Run(ctx, rateLimitAndRuleScript(), keys, args);
  if (r && (r->kind != redis::Reply::Kind::Array || r->elements.empty() ||
            r->elements[0].kind != redis::Reply::Kind::Integer)) {
    r = base::Fail("redis: unexpected reply type for an integer");
  }
  if (!r) {
    out.admission = base::FailWrap("rate limit check", r.error());
    out.lookup.rule = std::unexpected(out.admission.error());
    countLookups(out.lookup);
    return out;
  }
  out.admission = decision(r->elements[0].integer);
  if (out.admission->allowed) {
    out.lookup = decodeRuleAndChannels(std::span(r->elements).subspan(1));
    countLookups(out.lookup);
  }
  return out;
}

}  // namespace cache

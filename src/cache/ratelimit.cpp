// Per-source sliding one-second window, decided and recorded atomically on the Redis server.
#include <chrono>
#include <string>

#include "cache/cache.h"
#include "cache/codec.h"

namespace cache {
namespace {

// KEYS[1] the source's sorted set of admission times; ARGV: now, window start (both ms since
// the epoch, from the service's clock) and the limit. Only admitted requests are recorded, with
// the admission time's text as both score and member; times are used as sent, so the member is
// exactly the decimal text of now.
const redis::Script& rateLimitScript() {
  static const redis::Script script(R"lua(local key = KEYS[1]
local limit = tonumber(ARGV[3])
redis.call('ZREMRANGEBYSCORE', key, '-inf', ARGV[2])
local count = redis.call('ZCARD', key)
if count >= limit then
  return 0
end
redis.call('ZADD', key, ARGV[1], ARGV[1])
redis.call('EXPIRE', key, 2)
return 1
)lua");
  return script;
}

}  // namespace

Result<RateDecision> Cache::CheckRateLimit(const base::Ctx& ctx, int64_t sourceID,
                                           int64_t limitPerSec) {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string key = rateLimitKey(sourceID);
  std::string nowText = std::to_string(now);
  std::string windowStart = std::to_string(now - 1000);
  std::string limit = std::to_string(limitPerSec);
  std::string_view keys[] = {key};
  std::string_view args[] = {nowText, windowStart, limit};

  auto r = rdb_->Run(ctx, rateLimitScript(), keys, args);
  if (!r) return base::FailWrap("rate limit check", r.error());
  if (r->kind != redis::Reply::Kind::Integer) {
    return base::Fail("rate limit check: redis: unexpected reply type for an integer",
                      std::string(redis::kCodeServer));
  }
  if (r->integer == 1) return RateDecision{true, 0};
  return RateDecision{false, 1};
}

}  // namespace cache

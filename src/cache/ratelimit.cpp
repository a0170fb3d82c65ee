// Per-source sliding one-second window, decided and recorded atomically on the Redis server.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "cache/cache.h"
#include "cache/codec.h"

namespace cache {
namespace {

// KEYS[1] the source's sorted set of admissions; ARGV: now, window start (both ms since the
// epoch, from the service's clock), the limit and the member to record. Only admitted requests
// are recorded, scored by now. The key, scores and window are those of earlier versions (whose
// member was the time itself), so old and new instances can share one Redis.
const redis::Script& rateLimitScript() {
  static const redis::Script script(R"lua(local key = KEYS[1]
local limit = tonumber(ARGV[3])
redis.call('ZREMRANGEBYSCORE', key, '-inf', ARGV[2])
local count = redis.call('ZCARD', key)
if count >= limit then
  return 0
end
redis.call('ZADD', key, ARGV[1], ARGV[4])
redis.call('EXPIRE', key, 2)
return 1
)lua");
  return script;
}

// "<now>-<process tag>-<sequence>": unique across requests of one millisecond and across the
// instances sharing the Redis server.
std::string admissionMember(const std::string& now) {
  static const std::string tag = [] {
    std::random_device rd;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return std::string(buf);
  }();
  static std::atomic<uint64_t> seq{0};
  return now + "-" + tag + "-" + std::to_string(seq.fetch_add(1, std::memory_order_relaxed));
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
  std::string member = admissionMember(nowText);
  std::string_view keys[] = {key};
  std::string_view args[] = {nowText, windowStart, limit, member};

  auto r = rdb_->Run(ctx, rateLimitScript(), keys, args);
  if (!r) return base::FailWrap("rate limit check", r.error());
  if (r->kind != redis::Reply::Kind::Integer) {
    return base::Fail("rate limit check: redis: unexpected reply type for an integer");
  }
  if (r->integer == 1) return RateDecision{true, 0};
  return RateDecision{false, 1};
}

}  // namespace cache

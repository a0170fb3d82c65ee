// Send budgets of destinations, shared by every instance on the Redis server.
#include <chrono>

#include "cache/cache.h"
#include "cache/codec.h"

namespace cache {
namespace {

// KEYS: one sorted set of send times (ms) per destination. ARGV[1]: now (ms); then per key, in
// order: limit, window (ms), wanted, a member prefix unique to this call. Grants each key as
// many of its wanted slots as its window leaves free, records them, and answers per key
// {granted, wait}: wait (ms) is how long until the next slot frees when fewer were granted
// than wanted, else 0.
const redis::Script& sendSlotsScript() {
  static const redis::Script script(R"lua(local now = tonumber(ARGV[1])
local out = {}
for i, key in ipairs(KEYS) do
  local at = 2 + (i - 1) * 4
  local limit = tonumber(ARGV[at])
  local window = tonumber(ARGV[at + 1])
  local wanted = tonumber(ARGV[at + 2])
  local tag = ARGV[at + 3]
  redis.call('ZREMRANGEBYSCORE', key, '-inf', now - window)
  local used = redis.call('ZCARD', key)
  local granted = math.max(0, math.min(wanted, limit - used))
  for n = 1, granted do
    redis.call('ZADD', key, now, tag .. '-' .. n)
  end
  if granted > 0 then
    redis.call('PEXPIRE', key, window)
  end
  local wait = 0
  if granted < wanted then
    local oldest = redis.call('ZRANGE', key, 0, 0, 'WITHSCORES')
    wait = window
    if oldest[2] then
      wait = tonumber(oldest[2]) + window - now
    end
    if wait < 1 then
      wait = 1
    end
  end
  out[#out + 1] = granted
  out[#out + 1] = wait
end
return out
)lua");
  return script;
}

}  // namespace

std::string sendBudgetKey(std::string_view destination) {
  return "notify:sendrate:" + redis::Sha1Hex(destination);
}

Result<std::vector<SlotGrant>> Cache::TakeSendSlots(const base::Ctx& ctx,
                                                    std::span<const SlotRequest> requests) {
  if (requests.empty()) return std::vector<SlotGrant>{};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<std::string> keys, args;
  keys.reserve(requests.size());
  args.reserve(1 + 4 * requests.size());
  args.push_back(std::to_string(now));
  const std::string tag = uniqueTag();
  for (size_t i = 0; i < requests.size(); ++i) {
    const SlotRequest& r = requests[i];
    keys.push_back(sendBudgetKey(r.destination));
    args.push_back(std::to_string(r.limit));
    args.push_back(std::to_string(r.window.count()));
    args.push_back(std::to_string(r.wanted));
    args.push_back(tag + "-" + std::to_string(i));
  }
  std::vector<std::string_view> key_views(keys.begin(), keys.end());
  std::vector<std::string_view> arg_views(args.begin(), args.end());
  auto r = rdb_->Run(ctx, sendSlotsScript(), key_views, arg_views);
  if (!r) return base::FailWrap("send budget", r.error());
  if (r->kind != redis::Reply::Kind::Array || r->elements.size() != 2 * requests.size()) {
    return base::Fail("send budget: redis: unexpected reply");
  }
  std::vector<SlotGrant> out(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const redis::Reply& granted = r->elements[2 * i];
    const redis::Reply& wait = r->elements[2 * i + 1];
    if (granted.kind != redis::Reply::Kind::Integer || wait.kind != redis::Reply::Kind::Integer) {
      return base::Fail("send budget: redis: unexpected reply");
    }
    out[i].granted = granted.integer;
    out[i].wait = std::chrono::milliseconds(wait.integer);
  }
  return out;
}

}  // namespace cache

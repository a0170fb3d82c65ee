// Cache construction and the rule / channel-list operations.
#include "cache/cache.h"

#include <string>

#include "cache/codec.h"
#include "metrics/metrics.h"

namespace cache {
namespace {

const std::string kTTL = std::to_string(kTTLSeconds);

// A missing key is a miss; a failed command or an entry that does not decode, an error.
template <class T>
metrics::CacheResult lookupResult(const Result<T>& r) {
  if (r) return metrics::CacheResult::kHit;
  return r.error().IsNotFound() ? metrics::CacheResult::kMiss : metrics::CacheResult::kError;
}

// SCAN the whole key space page by page (server's default page size) and delete each match on
// its own; a failed DEL is counted and the walk goes on, a failed SCAN ends it.
Status invalidateMatching(redis::Client& rdb, const base::Ctx& ctx, const std::string& pattern,
                          const std::string& what) {
  std::string cursor = "0";
  int64_t failed = 0;
  base::Error firstFailure;
  Status walk;
  do {
    auto page = rdb.Do(ctx, {"SCAN", cursor, "MATCH", pattern});
    if (!page) {
      walk = std::unexpected(page.error());
      break;
    }
    if (page->kind != redis::Reply::Kind::Array || page->elements.size() != 2 ||
        page->elements[1].kind != redis::Reply::Kind::Array) {
      walk = base::Fail("redis: unexpected SCAN reply");
      break;
    }
    for (const redis::Reply& key : page->elements[1].elements) {
      auto del = rdb.Do(ctx, {"DEL", key.str});
      if (!del && failed++ == 0) firstFailure = del.error();
    }
    cursor = page->elements[0].str;
  } while (cursor != "0");

  if (failed == 0) return walk;
  return base::FailWrap(what + ": " + std::to_string(failed) + " deletions failed", firstFailure);
}

}  // namespace

Cache::Cache(std::unique_ptr<redis::Client> rdb) : rdb_(std::move(rdb)) {}

Result<std::unique_ptr<Cache>> NewCache(const redis::Settings& settings, int pool_size,
                                        Events events) {
  if (settings.sentinels.empty() && (settings.port < 0 || settings.port > 65535)) {
    return base::Fail("redis ping: dial tcp " + redis::Addr(settings) + ": invalid port");
  }
  redis::Options ro;
  static_cast<redis::Settings&>(ro) = settings;
  if (pool_size > 0) ro.pool_size = pool_size;
  ro.on_lost = std::move(events.lost);
  ro.on_switched = std::move(events.switched);
  // Entries that outlived an outage may be stale: changes made meanwhile could not clear them.
  // They go before the cache is used again.
  ro.on_recovered = [recovered = std::move(events.recovered)](redis::Client& c) -> Status {
    const base::Ctx& ctx = base::Ctx::Background();
    if (auto st = invalidateMatching(c, ctx, "notify:rule:*", "invalidate rules"); !st) return st;
    if (auto st = invalidateMatching(c, ctx, "notify:channels:*", "invalidate channel lists");
        !st) {
      return st;
    }
    if (recovered) recovered();
    return {};
  };
  auto rdb = std::make_unique<redis::Client>(std::move(ro));
  // The start-up PING runs under a context of its own. It is bounded by the client's dial and
  // command time-outs (one dial, then AUTH, SELECT and PING), which together stay well below
  // the 3 s that start-up allows for it. A client that reconnects is kept: it keeps trying.
  if (auto st = rdb->Ping(base::Ctx::Background()); !st && !settings.reconnect) {
    (void)rdb->Close();
    return base::FailWrap("redis ping", st.error());
  }
  return std::make_unique<Cache>(std::move(rdb));
}

Result<CachedRule> Cache::GetRule(const base::Ctx& ctx, int64_t sourceID, std::string_view event) {
  auto r = rdb_->Do(ctx, {"GET", ruleKey(sourceID, event)});
  auto rule = !r            ? Result<CachedRule>(std::unexpected(r.error()))
              : r->is_nil() ? Result<CachedRule>(std::unexpected(redis::NilError()))
                            : decodeRule(r->str);
  metrics::CountCacheLookup("rule", lookupResult(rule));
  return rule;
}

namespace {

// KEYS[1] the rule entry; ARGV[1] the channel-list key without the rule id.
const redis::Script& ruleAndChannelsScript() {
  static const redis::Script script(std::string(kRuleLookupLua) +
                                    "return lookup(KEYS[1], ARGV[1])\n");
  return script;
}

Result<std::vector<CachedChannel>> channelsFrom(const redis::Reply& r) {
  if (r.is_nil()) return std::unexpected(redis::NilError());
  return decodeChannels(r.str);
}

}  // namespace

const std::string_view kRuleLookupLua = R"lua(local function lookup(key, prefix)
  local rule = redis.call('GET', key)
  if not rule then
    return {}
  end
  local id = string.match(rule, '^{"rule_id":(%d+)[,}]')
  if not id then
    return {rule}
  end
  return {rule, id, redis.call('GET', prefix .. id)}
end
)lua";

Cache::RuleAndChannels decodeRuleAndChannels(std::span<const redis::Reply> found) {
  Cache::RuleAndChannels out{std::unexpected(redis::NilError()), std::nullopt};
  if (found.empty()) return out;
  if (found[0].kind != redis::Reply::Kind::String) {
    out.rule = base::Fail("redis: unexpected reply to the rule lookup");
    return out;
  }
  out.rule = decodeRule(found[0].str);
  if (out.rule && found.size() == 3 && found[1].str == std::to_string(out.rule->rule_id)) {
    out.channels = channelsFrom(found[2]);
  }
  return out;
}

void countLookups(const Cache::RuleAndChannels& found) {
  metrics::CountCacheLookup("rule", lookupResult(found.rule));
  if (found.channels) metrics::CountCacheLookup("channels", lookupResult(*found.channels));
}

Cache::RuleAndChannels Cache::GetRuleAndChannels(const base::Ctx& ctx, int64_t sourceID,
                                                 std::string_view event) {
  std::string key = ruleKey(sourceID, event);
  std::string prefix = channelsKeyPrefix();
  std::string_view keys[] = {key};
  std::string_view args[] = {prefix};
  auto r = rdb_->Run(ctx, ruleAndChannelsScript(), keys, args);

  RuleAndChannels out{std::unexpected(redis::NilError()), std::nullopt};
  if (!r) {
    out.rule = std::unexpected(r.error());
  } else if (r->kind == redis::Reply::Kind::Array) {
    out = decodeRuleAndChannels(r->elements);
  } else {
    out.rule = base::Fail("redis: unexpected reply to the rule lookup");
  }
  countLookups(out);
  return out;
}

Status Cache::SetRule(const base::Ctx& ctx, int64_t sourceID, std::string_view event,
                      const CachedRule& cr) {
  auto r = rdb_->Do(ctx, {"SET", ruleKey(sourceID, event), encodeRule(cr), "EX", kTTL});
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Cache::InvalidateRule(const base::Ctx& ctx, int64_t sourceID, std::string_view event) {
  auto r = rdb_->Do(ctx, {"DEL", ruleKey(sourceID, event)});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<CachedChannel>> Cache::GetChannels(const base::Ctx& ctx, int64_t ruleID) {
  using Channels = Result<std::vector<CachedChannel>>;
  auto r = rdb_->Do(ctx, {"GET", channelsKey(ruleID)});
  auto channels = !r            ? Channels(std::unexpected(r.error()))
                  : r->is_nil() ? Channels(std::unexpected(redis::NilError()))
                                : decodeChannels(r->str);
  metrics::CountCacheLookup("channels", lookupResult(channels));
  return channels;
}

Status Cache::SetChannels(const base::Ctx& ctx, int64_t ruleID,
                          const std::vector<CachedChannel>& channels) {
  auto value = encodeChannels(channels);
  if (!value) return std::unexpected(value.error());
  auto r = rdb_->Do(ctx, {"SET", channelsKey(ruleID), *value, "EX", kTTL});
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Cache::InvalidateChannels(const base::Ctx& ctx, int64_t ruleID) {
  auto r = rdb_->Do(ctx, {"DEL", channelsKey(ruleID)});
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Cache::InvalidateBySource(const base::Ctx& ctx, int64_t sourceID) {
  return invalidateMatching(*rdb_, ctx, "notify:rule:" + std::to_string(sourceID) + ":*",
                            "invalidate by source " + std::to_string(sourceID));
}

Status Cache::InvalidateByTemplate(const base::Ctx& ctx, int64_t templateID) {
  return invalidateMatching(*rdb_, ctx, "notify:rule:*",
                            "invalidate by template " + std::to_string(templateID));
}

Status Cache::InvalidateAllRules(const base::Ctx& ctx) {
  return invalidateMatching(*rdb_, ctx, "notify:rule:*", "invalidate rules");
}

Status Cache::InvalidateAllChannels(const base::Ctx& ctx) {
  return invalidateMatching(*rdb_, ctx, "notify:channels:*", "invalidate channel lists");
}

Status Cache::Ping(const base::Ctx& ctx) { return rdb_->Ping(ctx); }

Status Cache::Close() { return rdb_->Close(); }

bool Cache::Away() const { return rdb_->Away(); }

}  // namespace cache

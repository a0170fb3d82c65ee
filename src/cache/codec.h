// Internal to the cache module: key builders and the JSON form of the cached values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cache/cache.h"

namespace cache {

std::string ruleKey(int64_t sourceID, std::string_view event);  // "notify:rule:7:deploy"
std::string channelsKey(int64_t ruleID);                        // "notify:channels:12"
std::string channelsKeyPrefix();                                // "notify:channels:"
std::string rateLimitKey(int64_t sourceID);                     // "ratelimit:7"
std::string dryRunRateLimitKey(int64_t sourceID);               // "ratelimit:dry_run:7"

// "<process tag>-<sequence>": unique across the calls of this process and across the
// instances sharing the Redis server (the tag is random, drawn once per process).
std::string uniqueTag();

// Lua defining lookup(key, prefix), for the scripts that read a rule entry: {} for a missing
// entry, {entry}, or, when the entry starts with its rule id as this service writes it,
// {entry, rule id, the list at prefix .. rule id or nil}.
extern const std::string_view kRuleLookupLua;
// The elements of such a lookup, after any leading elements of the script's own. The
// channels count only when the id is the entry's own.
Cache::RuleAndChannels decodeRuleAndChannels(std::span<const redis::Reply> found);
// Counts the lookups of a RuleAndChannels in the cache metrics.
void countLookups(const Cache::RuleAndChannels& found);

// Members in field order; conditions as a JSON string.
std::string encodeRule(const CachedRule& cr);
// null for an empty list; each config compacted and embedded, null when absent. Fails when a
// config is not valid JSON.
Result<std::string> encodeChannels(const std::vector<CachedChannel>& channels);

// Unknown members are ignored, missing and null ones leave the field empty; keys match field
// names exactly or, failing that, without regard to letter case (json::EqualFoldKey). A member
// of the wrong type is an error; so is a value that is not JSON.
Result<CachedRule> decodeRule(std::string_view text);
// null reads as an empty list; a config member keeps its raw text (null: absent).
Result<std::vector<CachedChannel>> decodeChannels(std::string_view text);

}  // namespace cache

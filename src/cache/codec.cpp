// JSON form of cached rules and channel lists.
//
// Decoding validates the whole text with json::Parse first (its error is the decoder's error),
// then walks the validated text itself: integers are read from their literal text, so 64-bit
// ids survive exactly, and a channel's config keeps the bytes it was stored with.
#include "cache/codec.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <random>
#include <string>

#include "json/json.h"

namespace cache {
namespace {

constexpr std::string_view kRuleType = "cache.CachedRule";
constexpr std::string_view kChannelType = "cache.CachedChannel";
constexpr std::string_view kChannelsType = "[]cache.CachedChannel";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// End (one past the closing quote) of the string token starting at s[i] == '"'.
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value token starting at s[i]; the text is known to be valid JSON.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  char c = s[i];
  if (c == '"') return stringEnd(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

// What a value token is, in the words of type-mismatch errors.
std::string_view kindName(std::string_view raw) {
  return json::KindName(json::TokenKind(raw.empty() ? '\0' : raw[0]));
}

std::unexpected<base::Error> valueTypeError(std::string_view raw, std::string_view type) {
  return base::Fail(std::string("json: cannot unmarshal ").append(kindName(raw)) +
                    " into Go value of type " + std::string(type));
}

std::unexpected<base::Error> fieldTypeError(std::string_view value, std::string_view structName,
                                            std::string_view field, std::string_view type) {
  return base::Fail("json: cannot unmarshal " + std::string(value) + " into Go struct field " +
                    std::string(structName) + "." + std::string(field) + " of type " +
                    std::string(type));
}

// The field (by index) a member key selects: the exact name, else one equal without regard to
// letter case.
template <size_t N>
int fieldIndex(const std::string_view (&names)[N], std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (json::EqualFoldKey(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// Calls f(key, rawValue) for each member of the object token at s[i] == '{', in order.
template <class F>
base::Status forEachMember(std::string_view s, size_t i, F&& f) {
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] != '}') {
    size_t keyEnd = stringEnd(s, i);
    auto key = json::Parse(s.substr(i, keyEnd - i));
    if (!key || !key->is_string()) return base::Fail("json: malformed object key");
    i = skipSpace(s, keyEnd);
    if (i < s.size() && s[i] == ':') i = skipSpace(s, i + 1);
    size_t end = valueEnd(s, i);
    if (auto st = f(key->string(), s.substr(i, end - i)); !st) return st;
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return {};
}

base::Status readInt(std::string_view raw, std::string_view structName, std::string_view field,
                     int64_t& out) {
  if (raw == "null") return {};
  if (kindName(raw) != "number") return fieldTypeError(kindName(raw), structName, field, "int64");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size()) {
    return fieldTypeError("number " + std::string(raw), structName, field, "int64");
  }
  out = v;
  return {};
}

base::Status readString(std::string_view raw, std::string_view structName, std::string_view field,
                        std::string& out) {
  if (raw == "null") return {};
  if (kindName(raw) != "string") {
    return fieldTypeError(kindName(raw), structName, field, "string");
  }
  auto v = json::Parse(raw);
  if (!v) return std::unexpected(v.error());
  out = v->string();
  return {};
}

base::Status decodeChannelObject(std::string_view s, size_t i, CachedChannel& ch) {
  static constexpr std::string_view kNames[] = {"id", "type", "config"};
  return forEachMember(s, i, [&](std::string_view key, std::string_view raw) -> base::Status {
    switch (fieldIndex(kNames, key)) {
      case 0:
        return readInt(raw, "CachedChannel", "id", ch.id);
      case 1:
        return readString(raw, "CachedChannel", "type", ch.type);
      case 2:
        if (raw == "null") {
          ch.config.reset();
        } else {
          ch.config = std::string(raw);
        }
        return {};
      default:
        return {};
    }
  });
}

}  // namespace

std::string ruleKey(int64_t sourceID, std::string_view event) {
  std::string k = "notify:rule:" + std::to_string(sourceID) + ":";
  k.append(event);
  return k;
}

std::string channelsKey(int64_t ruleID) { return channelsKeyPrefix() + std::to_string(ruleID); }
std::string channelsKeyPrefix() { return "notify:channels:"; }

std::string rateLimitKey(int64_t sourceID) { return "ratelimit:" + std::to_string(sourceID); }
std::string dryRunRateLimitKey(int64_t sourceID) {
  return "ratelimit:dry_run:" + std::to_string(sourceID);
}

std::string uniqueTag() {
  static const std::string tag = [] {
    std::random_device rd;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return std::string(buf);
  }();
  static std::atomic<uint64_t> seq{0};
  return tag + "-" + std::to_string(seq.fetch_add(1, std::memory_order_relaxed));
}

std::string encodeRule(const CachedRule& cr) {
  json::Writer w;
  w.BeginObject();
  w.Key("rule_id").Int(cr.rule_id);
  w.Key("template_id").Int(cr.template_id);
  w.Key("content").String(cr.content);
  w.Key("conditions").String(cr.conditions);
  w.EndObject();
  return w.Take();
}

Result<std::string> encodeChannels(const std::vector<CachedChannel>& channels) {
  if (channels.empty()) return std::string("null");
  json::Writer w;
  w.BeginArray();
  for (const CachedChannel& ch : channels) {
    w.BeginObject();
    w.Key("id").Int(ch.id);
    w.Key("type").String(ch.type);
    w.Key("config");
    if (ch.config) {
      auto compact = json::Compact(*ch.config);
      if (!compact) {
        return base::FailWrap("json: error calling MarshalJSON for type json.RawMessage",
                              compact.error());
      }
      w.RawCompacted(*compact);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

Result<CachedRule> decodeRule(std::string_view text) {
  if (auto v = json::Parse(text); !v) return std::unexpected(v.error());
  CachedRule cr;
  size_t i = skipSpace(text, 0);
  std::string_view top = text.substr(i, valueEnd(text, i) - i);
  if (top == "null") return cr;
  if (top.empty() || top[0] != '{') return valueTypeError(top, kRuleType);
  static constexpr std::string_view kNames[] = {"rule_id", "template_id", "content", "conditions"};
  auto st = forEachMember(text, i, [&](std::string_view key, std::string_view raw) {
    switch (fieldIndex(kNames, key)) {
      case 0:
        return readInt(raw, "CachedRule", "rule_id", cr.rule_id);
      case 1:
        return readInt(raw, "CachedRule", "template_id", cr.template_id);
      case 2:
        return readString(raw, "CachedRule", "content", cr.content);
      case 3:
        return readString(raw, "CachedRule", "conditions", cr.conditions);
      default:
        return base::Status{};
    }
  });
  if (!st) return std::unexpected(st.error());
  return cr;
}

Result<std::vector<CachedChannel>> decodeChannels(std::string_view text) {
  if (auto v = json::Parse(text); !v) return std::unexpected(v.error());
  std::vector<CachedChannel> out;
  size_t i = skipSpace(text, 0);
  std::string_view top = text.substr(i, valueEnd(text, i) - i);
  if (top == "null") return out;
  if (top.empty() || top[0] != '[') return valueTypeError(top, kChannelsType);
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] != ']') {
    size_t end = valueEnd(text, i);
    std::string_view raw = text.substr(i, end - i);
    CachedChannel& ch = out.emplace_back();
    if (raw[0] == '{') {
      if (auto st = decodeChannelObject(text, i, ch); !st) return std::unexpected(st.error());
    } else if (raw != "null") {
      return valueTypeError(raw, kChannelType);
    }
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return out;
}

}  // namespace cache

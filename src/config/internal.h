// Pieces of the configuration loader, shared by its source files and its tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace config::internal {

// A parsed YAML document after scalar typing: plain scalars resolve to null, booleans,
// integers and floats the way the YAML 1.2 core schema does (plus underscores between digits
// and 0x/0o/0b/leading-0 integer forms); quoted scalars are always strings.
struct Node {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;  // integers above the int64 range
  double f = 0;
  std::string s;  // kString; for other scalars the text as written
  std::vector<Node> list;
  // Keys lower-cased and unique (a later spelling of the same key replaces the earlier one).
  std::vector<std::pair<std::string, Node>> map;

  static Node String(std::string text) {
    Node n;
    n.kind = Kind::kString;
    n.s = std::move(text);
    return n;
  }
  Node* Find(std::string_view key);
  const Node* Find(std::string_view key) const;
};

// Parses a YAML document whose top level is a mapping (or empty).
base::Result<Node> ParseYAML(std::string_view text);

// Shell-style expansion of $NAME, ${NAME}, ${NAME:-default}, $1, $$ ... with lookup(inner)
// supplying the replacement of every reference.
std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& lookup);

// Lookup used by Load: "NAME:-default" gives the default only when NAME is not set at all;
// a plain NAME that is not set gives "".
std::string LookupEnv(std::string_view inner);

// Reads an environment variable; std::nullopt when it is not set.
std::optional<std::string> GetEnv(std::string_view name);

// Integer literal as the decoder accepts it in text: optional sign, decimal digits, a
// 0x/0o/0b prefix or a bare leading 0 (octal), single underscores between digits.
// Errors read like `strconv.ParseInt: parsing "abc": invalid syntax`.
base::Result<int64_t> ParseIntLiteral(std::string_view s);
// The same without a sign, for values up to 2^64-1 ("strconv.ParseUint: ...").
base::Result<uint64_t> ParseUintLiteral(std::string_view s);

// A duration text: decimal numbers each followed by a unit, ms, s, m, h or d (24 h) ("1s",
// "300ms", "1h30m", "1.5s", "30d"), or "0". Errors read like `time: invalid duration "x"`.
base::Result<std::chrono::milliseconds> ParseDuration(std::string_view s);

// A text in double quotes with backslash escapes, as the integer parser's messages show it.
std::string QuoteText(std::string_view s);

// Applies the environment overrides and the expansion pass to every leaf key of root.
// env(name) reads a variable (std::nullopt when unset).
void ApplyEnvironment(Node& root,
                      const std::function<std::optional<std::string>(std::string_view)>& env,
                      const std::function<std::string(std::string_view)>& lookup);

// One setting of a section: its key and the field it fills. Secrets are masked when the
// effective settings are shown.
template <class S>
struct FieldSpec {
  const char* key;
  std::variant<int64_t S::*, std::string S::*, bool S::*, std::chrono::milliseconds S::*,
               std::vector<std::string> S::*, std::map<std::string, SendRate> S::*>
      member;
  bool secret = false;
  // A text setting with a fixed set of values: any other non-empty text is an error.
  std::span<const std::string_view> choices = {};
};

inline constexpr std::string_view kMissingKeyChoices[] = {"error", "zero"};
inline constexpr std::string_view kOnFailureChoices[] = {"reject", "deliver"};

// The one table of settings, shared by decoding and by Describe: calls
// f(section name, the section record of cfg, its fields) for every section in file order.
// Works on a Config and on a const Config.
template <class C, class F>
void ForEachSection(C& cfg, F&& f) {
  using Srv = ServerConfig;
  using DB = sql::Settings;
  using Rd = redis::Settings;
  using Ca = CacheConfig;
  using Mail = SMTPConfig;
  using RL = RateLimitConfig;
  using Met = MetricsConfig;
  using Del = DeliveryConfig;
  using Ren = RenderConfig;
  using ML = MessageLogConfig;
  f("server", cfg.server,
    std::initializer_list<FieldSpec<Srv>>{{"port", &Srv::port},
                                          {"bind", &Srv::bind},
                                          {"admin_key", &Srv::admin_key, true},
                                          {"max_body_bytes", &Srv::max_body_bytes},
                                          {"accept_gitlab_token", &Srv::accept_gitlab_token},
                                          {"idempotency_keys", &Srv::idempotency_keys},
                                          {"console", &Srv::console},
                                          {"header_timeout_seconds", &Srv::header_timeout_seconds},
                                          {"idle_timeout_seconds", &Srv::idle_timeout_seconds},
                                          {"body_timeout_seconds", &Srv::body_timeout_seconds},
                                          {"write_timeout_seconds", &Srv::write_timeout_seconds},
                                          {"max_connections", &Srv::max_connections},
                                          {"max_connections_per_ip", &Srv::max_connections_per_ip},
                                          {"max_template_bytes", &Srv::max_template_bytes},
                                          {"max_page_size", &Srv::max_page_size},
                                          {"max_page_bytes", &Srv::max_page_bytes},
                                          {"check_patterns", &Srv::check_patterns},
                                          {"check_channel_config", &Srv::check_channel_config}});
  f("database", cfg.database,
    std::initializer_list<FieldSpec<DB>>{{"host", &DB::host},
                                         {"port", &DB::port},
                                         {"user", &DB::user},
                                         {"password", &DB::password, true},
                                         {"database", &DB::database},
                                         {"statement_timeout", &DB::statement_timeout},
                                         {"hosts", &DB::hosts}});
  f("redis", cfg.redis,
    std::initializer_list<FieldSpec<Rd>>{{"host", &Rd::host},
                                         {"port", &Rd::port},
                                         {"password", &Rd::password, true},
                                         {"db", &Rd::db},
                                         {"sentinels", &Rd::sentinels},
                                         {"master_name", &Rd::master_name},
                                         {"sentinel_password", &Rd::sentinel_password, true},
                                         {"reconnect", &Rd::reconnect}});
  f("cache", cfg.cache,
    std::initializer_list<FieldSpec<Ca>>{{"template_text", &Ca::template_text}});
  f("smtp", cfg.smtp,
    std::initializer_list<FieldSpec<Mail>>{{"host", &Mail::host},
                                           {"port", &Mail::port},
                                           {"user", &Mail::user},
                                           {"password", &Mail::password, true},
                                           {"from", &Mail::from}});
  f("rate_limit", cfg.rate_limit,
    std::initializer_list<FieldSpec<RL>>{{"default", &RL::default_limit}});
  f("metrics", cfg.metrics,
    std::initializer_list<FieldSpec<Met>>{
        {"enabled", &Met::enabled}, {"path", &Met::path}, {"admin_only", &Met::admin_only}});
  f("delivery", cfg.delivery,
    std::initializer_list<FieldSpec<Del>>{{"per_destination_limit", &Del::per_destination_limit},
                                          {"per_destination_queue", &Del::per_destination_queue},
                                          {"record_outcome", &Del::record_outcome},
                                          {"max_attempts", &Del::max_attempts},
                                          {"retry_for", &Del::retry_for},
                                          {"backoff_initial", &Del::backoff_initial},
                                          {"backoff_max", &Del::backoff_max},
                                          {"lease", &Del::lease},
                                          {"max_stored_bytes", &Del::max_stored_bytes},
                                          {"cut_oversized", &Del::cut_oversized},
                                          {"rate_limits", &Del::rate_limits}});
  f("render", cfg.render,
    std::initializer_list<FieldSpec<Ren>>{
        {"missing_key", &Ren::missing_key, false, kMissingKeyChoices},
        {"on_failure", &Ren::on_failure, false, kOnFailureChoices},
        {"exact_integers", &Ren::exact_integers}});
  f("message_log", cfg.message_log,
    std::initializer_list<FieldSpec<ML>>{{"retention", &ML::retention}});
}

// Decodes the tree into out; every field that cannot be converted is reported, sorted, in
// one error: "N error(s) decoding:\n\n* ...".
base::Status Decode(const Node& root, Config& out);

}  // namespace config::internal

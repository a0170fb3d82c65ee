// Service configuration, read once at start-up and then shared read-only.
//
// Load(path) reads a YAML file (the extension picks the format: ".yaml" or ".yml"), lets the
// environment override each key the file contains (NOTIFY_ + the key upper-cased with "."
// replaced by "_"; a variable that is set but empty does not override), expands ${NAME},
// ${NAME:-default} and $NAME references in every value whose text contains "${", and decodes
// the result. Keys match without regard to case; unknown keys are ignored; a key missing from
// the file leaves its field at 0 or "" (server.max_body_bytes, the server's limits and time-outs
// and the metrics section have defaults). Booleans take YAML booleans, integers and the texts
// true/false/1/0/t/f. Integer fields take integers, booleans (1/0) or texts holding an integer
// literal ("0x1f", "010" is octal, "1_000"; "" is 0). Nothing is validated beyond conversion.
//
// Errors: "read config: <cause>" when the file cannot be read or parsed or has an unsupported
// extension; "unmarshal config: <cause>" when a value cannot be converted to its field or a
// setting with a fixed set of values (render.missing_key, render.on_failure) has another one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "redis/redis.h"
#include "sql/sql.h"

namespace config {

struct ServerConfig {
  int64_t port = 0;  // server.port
  // server.bind: the address to listen on, an IPv4 or IPv6 literal; empty: every interface.
  std::string bind;
  std::string admin_key;  // server.admin_key; empty refuses every administration request
  // server.max_body_bytes: largest request body the HTTP server accepts (larger: 413).
  // 10 MiB when the file does not set it.
  int64_t max_body_bytes = 10 * 1024 * 1024;
  // server.accept_gitlab_token: non-zero lets a source send its key in the X-Gitlab-Token
  // header when it sends no bearer token (GitLab webhooks cannot send one). Off by default.
  int64_t accept_gitlab_token = 0;
  // server.idempotency_keys: non-zero honours the Idempotency-Key header of POST
  // /api/v1/notify: a notification whose source and key equal those of one accepted within the
  // last 24 hours is answered as that one was and delivered no more (the keys are kept in the
  // database, shared by every instance). Off by default.
  int64_t idempotency_keys = 0;
  // server.console: 1 serves the browser console under /ui; 0 (the default) leaves /ui
  // unrouted (404).
  int64_t console = 0;
  // Defences against slow and idle clients (seconds; 0 switches one off): the request line and
  // headers must arrive within header_timeout_seconds, a body within body_timeout_seconds, a
  // kept-alive connection may wait idle_timeout_seconds for its next request, and an answer
  // must be taken within write_timeout_seconds.
  int64_t header_timeout_seconds = 10;
  int64_t idle_timeout_seconds = 60;
  int64_t body_timeout_seconds = 60;
  int64_t write_timeout_seconds = 60;
  // server.max_connections: open client connections; beyond it new ones are closed at once
  // (0: only the descriptor limit).
  int64_t max_connections = 10000;
  // server.max_connections_per_ip: open connections from one client address; beyond it new
  // ones from that address are closed at once (0: no cap of its own).
  int64_t max_connections_per_ip = 0;
  // server.max_template_bytes: largest template content accepted by create and update (400
  // beyond it; 0: no limit).
  int64_t max_template_bytes = 1024 * 1024;
  // server.max_page_size: largest message-log page; a larger page_size is cut to it (0: no
  // limit).
  int64_t max_page_size = 1000;
  // server.max_page_bytes: largest message-log list answer; past it the longest payloads and
  // contents are cut with a marker (0: no limit).
  int64_t max_page_bytes = 16 * 1024 * 1024;
  // server.check_patterns: non-zero refuses, at source create and update, a regex source whose
  // pattern does not compile (400 with the compiler's message), as json_event patterns always
  // are. 0 (the default) stores any pattern, which then fails each notification of its source.
  int64_t check_patterns = 0;
  // server.check_channel_config: non-zero checks a channel's type and configuration against
  // its kind on create and update (400 naming the field, "config.webhook_url: required").
  // Off by default: any configuration is stored and read only when delivering.
  int64_t check_channel_config = 0;
};

// The SMTP server that email channels send through (main hands it to the adapters).
struct SMTPConfig {
  std::string host;      // smtp.host
  int64_t port = 0;      // smtp.port
  std::string user;      // smtp.user
  std::string password;  // smtp.password
  std::string from;      // smtp.from
};

struct RateLimitConfig {
  int64_t default_limit = 0;  // rate_limit.default ("default" is a C++ keyword)
};

// GET <path> answers the Prometheus text exposition of the service's metrics.
struct MetricsConfig {
  bool enabled = true;            // metrics.enabled
  std::string path = "/metrics";  // metrics.path
  bool admin_only = false;        // metrics.admin_only: the scrape must carry the admin key
};

// What the Redis cache keeps (with Redis configured).
struct CacheConfig {
  // cache.template_text: a notification whose rule comes from the cache renders the template
  // text that the cache entry carries instead of reading the template from the database; every
  // template update and deletion then clears the cached rules, as rule changes do.
  bool template_text = false;
};

// A send rate: at most `count` messages in any `window`. count 0 is no limit.
struct SendRate {
  int64_t count = 0;
  std::chrono::milliseconds window{0};
  bool limited() const { return count > 0 && window.count() > 0; }
  friend bool operator==(const SendRate&, const SendRate&) = default;
};

// "<count>/<duration>" ("20/1m", "5/2s", "1/500ms"), or "0" or "" for no limit. Errors read
// like `invalid rate "20 per minute": want <count>/<duration>, e.g. 20/1m`.
base::Result<SendRate> ParseSendRate(std::string_view text);

// Deliveries and their message-log rows. The defaults keep one attempt per delivery and a row
// that stays "pending".
struct DeliveryConfig {
  // delivery.per_destination_limit: deliveries in flight at once to one destination (a
  // webhook's scheme, host and port; the SMTP server); more wait their turn. 0: no cap.
  int64_t per_destination_limit = 0;
  // delivery.per_destination_queue: deliveries waiting in memory for one destination beyond its
  // limit (0: 10000). With record_outcome, further ones wait in the database, their rows
  // pending, until there is room; without, they fail at once (transient).
  int64_t per_destination_queue = 0;
  // delivery.record_outcome: write each row "pending" before the first attempt and "sent" or
  // "failed" after the last, with error_msg, response and retry_count; rows left pending by a
  // process that died are delivered again by the next one (see lease).
  bool record_outcome = false;
  // delivery.max_attempts: attempts per delivery; only transient failures are tried again.
  // 0 with retry_for set: no count limit within retry_for.
  int64_t max_attempts = 1;
  // delivery.retry_for: transient failures are tried again only until the notification is this
  // old (the last wait is cut to end within it); 0: max_attempts alone decides.
  std::chrono::milliseconds retry_for{0};
  // delivery.backoff_initial / backoff_max: the wait before the second attempt, doubled for
  // each further one up to backoff_max, each wait drawn at random from its upper half; a
  // receiver's Retry-After is honoured when it is at most backoff_max.
  std::chrono::milliseconds backoff_initial{1000};
  std::chrono::milliseconds backoff_max{300'000};
  // delivery.lease: how long a pending row belongs to the process delivering it; the process
  // renews it every lease/3 for as long as it holds the row, so only a row of a process that
  // stopped or died (or one handed back for later) runs out of it, and another process may take
  // it then. Claims run at start-up and every lease/2 (at least every 5 s, at most every 1 s).
  std::chrono::milliseconds lease{300'000};
  // delivery.max_stored_bytes: stored payload and content together are cut to this many bytes,
  // with a note of how much was cut; 0 takes server.max_body_bytes, so that a row for a body
  // at the size limit is still accepted by the database.
  int64_t max_stored_bytes = 0;
  // delivery.cut_oversized: a text beyond its platform's limit is cut, with a note of the bytes
  // left out, for dingtalk, wecom and bark too (newer kinds always cut); off, those send it whole.
  bool cut_oversized = false;
  // delivery.rate_limits.<channel type>: the most messages one destination of that type (a
  // robot's full webhook URL, its token included) is sent, e.g. dingtalk: 20/1m. A channel's
  // own "rate" member overrides it. Deliveries beyond it wait for a free slot, and those that
  // wait together go out as one message. Absent or 0: no limit.
  std::map<std::string, SendRate> rate_limits;
};

// Templates of notifications. The defaults keep a failing template a refused notification.
struct RenderConfig {
  // render.missing_key: "error" (or empty): a key the data lacks fails the render; "zero": it
  // prints "<no value>" (and is false in if and with).
  std::string missing_key = "error";
  // render.on_failure: "reject" (or empty): a template that fails refuses the notification
  // (422); "deliver": it is accepted and every channel gets a fallback message naming the
  // failure, with the payload.
  std::string on_failure = "reject";
  // render.exact_integers: whole numbers of the payload below 2^53 print as their digits.
  bool exact_integers = false;
};

// The message log over time.
struct MessageLogConfig {
  // message_log.retention: rows older than this are deleted in the background, in batches of
  // at most 1000, never one still "pending". 0 (the default): rows are kept for ever.
  std::chrono::milliseconds retention{0};
};

struct Config {
  ServerConfig server;  // server
  // The sections of the database and of Redis, in the types of the modules that use them:
  // host, port, user, password, database / host, port, password, db (an empty host runs
  // without cache and rate limit).
  sql::Settings database;        // database
  redis::Settings redis;         // redis
  CacheConfig cache;             // cache
  SMTPConfig smtp;               // smtp
  RateLimitConfig rate_limit;    // rate_limit
  MetricsConfig metrics;         // metrics
  DeliveryConfig delivery;       // delivery
  RenderConfig render;           // render
  MessageLogConfig message_log;  // message_log
};

base::Result<Config> Load(const std::string& path);

// The effective settings, one "section.key: value" line each in file order, texts in double
// quotes; passwords and keys show as "********" when set and "" when empty.
std::string Describe(const Config& cfg);

// Problems that would keep the service from working as configured (a port outside 0-65535,
// a metrics path that is not an absolute path or collides with a route), one message each;
// empty when there are none. Load itself checks nothing beyond conversion.
std::vector<std::string> Validate(const Config& cfg);

// Where the configuration is looked for when no path is given on the command line.
inline constexpr char kLocalPath[] = "config/config.yaml";         // under the working directory
inline constexpr char kSystemPath[] = "/etc/notifyd/config.yaml";  // where the package puts it

// kLocalPath when that file exists, else kSystemPath when that one exists, else kLocalPath (so
// that the error names the file a service started from its tree always read).
std::string DefaultPath();

}  // namespace config

// The notification pipeline's engine: from an authenticated source and a raw payload to
// deliveries under way.
//
// Notifier runs the steps of one notification: parse the body by the source's parse mode,
// find the rule (Matcher), check its conditions, check the active silences (read from the
// database each time, so that one made through any instance holds at once), render its
// template (Renderer), find its channels (Router), then hand one delivery per channel to
// Deliveries and log "notification accepted". A silenced notification is neither rendered nor
// delivered: its rows (one per channel) are written "silenced" with "silenced by <id>" as
// their error, and "notification silenced" is logged. It returns a typed Outcome; the HTTP handler
// only turns it into an answer.
//
// Matcher and Router read through the optional Cache (a null pointer when the service runs
// without Redis) and fall back to the Store on any cache failure, refilling the cache; cache
// failures are never reported. A database failure is: "no enabled rule" (NotFound) is
// Unmatched, a rule or channel list that could not be read is Unavailable.
//
// Deliveries owns every delivery after the answer: one job per channel that owns the
// channel's message-log row and its attempts. Attempts go through ChannelSender::Start (no
// thread waits on the network); waits between attempts are timers on the engine's own
// executor, so a delivery in flight or waiting holds no thread. Only transient failures are tried
// again (DeliveryOptions: up to max_attempts, within retry_for of the notification's acceptance).
// With record_outcome the row is written "pending" before the answer and updated to "sent" or
// "failed" after the last attempt. While this process holds a row (queued for its destination,
// in flight, waiting for a retry or a send slot) its lease is renewed, every lease/3, for all
// held rows together: no other claim takes it. A row is handed back to the database instead of
// waiting in memory when its destination's queue is full (nothing is failed for lack of room:
// it is claimed again once the channel's pause is over) and when its retry is further off than
// the claims' period (its lease then runs out when the retry is due). Rows whose lease ran out
// (handed back, or left by a process that died) are claimed at start-up and every lease/2 (at
// most 5 s), atomically, and delivered by whichever instance claims them.
// Rows are stored as the database accepts them: invalid UTF-8 as U+FFFD per bad byte (deliveries
// keep the original bytes), payload and content cut to max_stored_bytes with a note of how much was
// cut. Row writes that fail for a transient reason are retried with bounded memory; what is
// dropped beyond the bound is counted and logged ("message log writes dropped").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "base/ctx.h"
#include "base/error.h"
#include "cache/cache.h"
#include "config/config.h"
#include "engine/renderer.h"
#include "model/model.h"
#include "parser/parser.h"
#include "store/store.h"

namespace engine {

class Matcher {
 public:
  // template_text: take the template's text from the cache entry (and from the read that
  // refills it) instead of reading the template again for every notification. Safe only
  // when every template update and deletion clears the cached rules (TemplateHandler with
  // the same setting).
  Matcher(store::Store* store, cache::Cache* cache, bool template_text = false)
      : store_(store), cache_(cache), template_text_(template_text) {}

  struct Matched {
    model::Rule rule;
    // The text of the rule's template when the match brought it along: read from the
    // database with the rule, or with template_text on from the cache entry. Empty when the
    // caller must read the template itself (the read found none, or could not tell).
    std::optional<std::string> template_text;
    // The rule's cached channel list when the cache lookup brought it along (a miss included):
    // for Router::Channels, which then asks the cache no more.
    std::optional<base::Result<std::vector<cache::CachedChannel>>> cached_channels;
  };

  // The enabled rule for (sourceID, event): from the cache when it has the entry, else from
  // the database ("match rule: <store error>" when there is none or the read fails; kind
  // NotFound only when there is none), in which case the entry is written back together with
  // the template's text when that read succeeds. The template's text comes along when the
  // match brought it (Matched).
  // looked_up: what a cache lookup made together with another step (the rate-limit check)
  // found; the cache is then not asked again.
  base::Result<Matched> Match(
      const base::Ctx& ctx, int64_t sourceID, std::string_view event,
      std::optional<cache::Cache::RuleAndChannels> looked_up = std::nullopt);

 private:
  store::Store* store_;
  cache::Cache* cache_;
  bool template_text_;
};

inline std::unique_ptr<Matcher> NewMatcher(store::Store* store, cache::Cache* cache,
                                           bool template_text = false) {
  return std::make_unique<Matcher>(store, cache, template_text);
}

// Makes a new sender for a channel type name; bound at start-up to the SMTP settings.
using SenderFactory =
    std::function<base::Result<std::unique_ptr<adapter::ChannelSender>>(std::string_view type)>;

class Router {
 public:
  Router(store::Store* store, cache::Cache* cache) : store_(store), cache_(cache) {}

  // The rule's channels: the cached list, else the enabled links read from the database, each
  // linked channel that still exists, then cached (an empty list too). A channel deleted
  // behind its link is left out; any other failure to read links or a channel is an error.
  // cached: what a lookup made together with the rule's found in the cache, if any.
  base::Result<std::vector<cache::CachedChannel>> Channels(
      const base::Ctx& ctx, int64_t ruleID,
      std::optional<base::Result<std::vector<cache::CachedChannel>>> cached = std::nullopt);

 private:
  // The links, then each linked channel on its own: what Channels falls back to when the
  // joined read fails for a reason other than an unreachable database.
  base::Result<std::vector<cache::CachedChannel>> LinkedChannels(const base::Ctx& ctx,
                                                                 int64_t ruleID);

  store::Store* store_;
  cache::Cache* cache_;
};

inline std::unique_ptr<Router> NewRouter(store::Store* store, cache::Cache* cache) {
  return std::make_unique<Router>(store, cache);
}

// The delivery section of the configuration (see config::DeliveryConfig).
struct DeliveryOptions {
  bool record_outcome = false;
  int64_t max_attempts = 1;  // 0: no count limit, only with retry_for
  // A transient failure is tried again only while the notification is younger than this
  // (the last wait is cut to end within it); 0: max_attempts alone decides.
  std::chrono::milliseconds retry_for{0};
  std::chrono::milliseconds backoff_initial{1000};
  std::chrono::milliseconds backoff_max{300'000};
  std::chrono::milliseconds lease{300'000};
  int64_t max_stored_bytes = 10 * 1024 * 1024;  // payload and content of one row together
  // Send rates per channel type (config::DeliveryConfig::rate_limits); a channel's own "rate"
  // member overrides its type's.
  std::map<std::string, config::SendRate> rate_limits;
};

// One channel of an accepted notification.
struct RoutedChannel {
  int64_t id = 0;
  std::string type;
};

// "<type>:<id>", the name of a routed channel in answers and log lines.
std::string Label(const RoutedChannel& ch);

// What one delivery needs: its channel, the message, and its row when there is one.
struct DeliveryJob {
  int64_t row_id = 0;  // the leased "pending" row to finish; 0: no row to update
  int64_t channel_id = 0;
  std::string type;
  std::string config;  // the channel's raw configuration, "" when it has none
  std::string title;
  std::string content;
  int64_t prior_attempts = 0;  // attempts a previous process already recorded on the row
  // When the notification was accepted (retry_for counts from it); the epoch: now.
  std::chrono::system_clock::time_point created{};
};

class Deliveries {
 public:
  // Threads that hold a database connection at once: two row writers, the claimer and the
  // lease renewer.
  static constexpr int kDatabaseThreads = 4;

  // dispatcher: the one the senders start their attempts on (null: adapter::SharedDispatcher),
  // whose waiting attempts a stop cancels. cache: where the send rates of destinations are
  // counted for every instance; without one each process counts its own.
  Deliveries(store::Store* store, SenderFactory senders, DeliveryOptions options,
             adapter::Dispatcher* dispatcher = nullptr, cache::Cache* cache = nullptr);
  ~Deliveries();
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  const DeliveryOptions& options() const { return options_; }

  // Starts the executor and, with record_outcome, the claims of expired rows (one at once).
  void Run();

  // Starts one delivery; never blocks, never waits for the delivery.
  void Deliver(DeliveryJob job);
  // Writes rows "pending" and leased to this process before the notification is answered
  // (record_outcome on) and sets their IDs: all or none, committed when it returns. Rows of
  // concurrent callers go into one statement (group commit); a caller's error is its own, of
  // kind Unavailable when the database could not take them now.
  base::Status WritePendingRows(std::span<model::MessageLog> rows);
  // Queues rows to be written "pending" in the background (record_outcome off).
  void WriteRows(std::vector<model::MessageLog> rows);
  // The stored form of a row: valid UTF-8, payload and content within max_stored_bytes,
  // source and event within their columns.
  void BoundForStorage(model::MessageLog& row) const;

  // Stops retries and claims, cancels the attempts still waiting for their destination, waits
  // for attempts in flight and for queued row writes, then hands every row still held back
  // (they stay "pending" and the next claim takes them), all before the deadline: attempts get
  // the time left but twice a fifth of it (at most 1.5 s each), the outcomes' writes the first
  // of those, the hand-back the last. Fails when work was left unfinished.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  DeliveryOptions options_;
  std::unique_ptr<Impl> impl_;
};

// Old rows deleted in the background on one thread of its own: at most batch per statement
// with a pause between batches; a pass runs at Run and then every interval. A failed statement
// is logged ("<what> purge failed") and tried at the next pass, and a pass that deleted rows
// logs "<what> purged" with their number. Instances sharing the database may all purge.
struct PurgeOptions {
  int64_t batch = 1000;
  std::chrono::milliseconds pause{1000};
  std::chrono::milliseconds interval{60'000};
};

// One statement of a purge: deletes at most `batch` rows and says how many it deleted.
using PurgeBatch = std::function<base::Result<int64_t>(const base::Ctx& ctx, int64_t batch)>;

class Purge {
 public:
  Purge(std::string what, PurgeBatch batch, PurgeOptions options = {});
  ~Purge();  // Stop
  Purge(const Purge&) = delete;
  Purge& operator=(const Purge&) = delete;

  void Run();
  // Ends the purge after the statement in progress; returns when its thread has ended.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The message log's retention (see config::MessageLogConfig): rows older than retention are
// deleted, never a "pending" one ("message log purged"). Null when retention is 0: rows are
// kept for ever.
std::unique_ptr<Purge> NewMessageLogPurge(store::Store* store, std::chrono::milliseconds retention);

// Delivers message-log rows again on an operator's request: each row's stored content, titled
// as before, to its channel as that is configured now, as a new delivery through Deliveries
// (the same destination caps, retries and outcome recording) with a new "pending" row whose
// resent_from names the old one. The old rows are left as they are. A row whose channel no
// longer exists is left out. The new rows are written before the deliveries start, so their
// ids are known when a call returns.
class Resender {
 public:
  Resender(store::Store* store, Deliveries* deliveries) : store_(store), deliveries_(deliveries) {}

  // The new row of row `id`: the store's NotFound error when there is no such row, kind
  // Conflict "channel <id> not found" when its channel is gone, else the write's error.
  base::Result<model::MessageLog> ResendOne(const base::Ctx& ctx, int64_t id);
  // The rows of the filter (at most filter.Limit), oldest first: the ids of the new rows.
  base::Result<std::vector<int64_t>> Resend(const base::Ctx& ctx,
                                            const store::ResendFilter& filter);

 private:
  base::Result<std::vector<model::MessageLog>> Start(const base::Ctx& ctx,
                                                     const std::vector<model::MessageLog>& old);

  store::Store* store_;
  Deliveries* deliveries_;
};

// The typed result of one notification.
struct Outcome {
  enum class Kind {
    kParserSetup,      // the source's parse mode cannot be used; error holds why
    kParseFailed,      // the body does not parse; error holds why
    kUnmatched,        // no enabled rule for the source and event
    kFiltered,         // a condition of the rule does not hold
    kTemplateMissing,  // the rule's template cannot be read
    kRenderFailed,     // the template does not render; error holds why
    kUnavailable,      // the database could not be read or written: try again later
    kRateLimited,      // the source is over its rate limit; retry_after holds when to retry
    kKeyInProgress,    // a notification with the same Idempotency-Key is under way: try later
    kSilenced,         // an active silence mutes it; silence_id names it, nothing is sent
    kAccepted,         // deliveries started to channels (or, repeated, were started before)
  };
  Kind kind = Kind::kAccepted;
  std::string error;
  std::vector<RoutedChannel> channels;  // kAccepted, kSilenced: in list order
  int64_t rule_id = 0;                  // kFiltered, kSilenced, kAccepted: the matched rule
  int64_t silence_id = 0;               // kSilenced
  std::string content;                  // kAccepted: the rendered text
  int64_t retry_after = 0;              // kRateLimited: seconds
  // kAccepted: the template failed (OnRenderFailure::kDeliver) and content is the fallback
  // message; why it failed, as kRenderFailed's error would say it.
  std::string render_error;
};

// What a template that cannot be rendered (it fails, or the rule's template is gone) does to
// its notification.
enum class OnRenderFailure {
  kReject,   // kRenderFailed / kTemplateMissing: the notification is refused
  kDeliver,  // kAccepted with render_error: every channel gets FallbackContent instead
};

// The message sent instead of a template that failed: "template <name> failed: <error>", then
// the payload (the data map) as compact JSON, cut to its first kFallbackPayloadBytes at a
// character boundary.
inline constexpr size_t kFallbackPayloadBytes = 1024;
std::string FallbackContent(std::string_view templateName, std::string_view error,
                            const json::Object& data);

// Idempotency keys of notifications: a notification whose source and Idempotency-Key equal
// those of one accepted within the last 24 hours is answered as that one was (the same
// channels) and delivered no more. The keys are in the database, so every instance shares
// them; a repeat that arrives while the first is still under way is refused (kKeyInProgress),
// and one whose first was not accepted goes through as new. A key taken by a process that died
// before answering counts as free after kKeyStale.
inline constexpr auto kKeyStale = std::chrono::minutes(2);

// The keys older than a day, deleted every 10 minutes ("idempotency key purged").
std::unique_ptr<Purge> NewRequestKeyPurge(store::Store* store);

// The per-source rate limit a Notifier applies: admissions per second counted in the cache.
// No cache, no limit.
struct RateLimit {
  cache::Cache* cache = nullptr;
  int64_t per_second = 0;
};

class Notifier {
 public:
  Notifier(store::Store* store, Matcher* matcher, const Renderer* renderer, Router* router,
           Deliveries* deliveries, RateLimit rate_limit = {},
           OnRenderFailure on_render_failure = OnRenderFailure::kReject,
           bool idempotency_keys = false)
      : store_(store),
        matcher_(matcher),
        renderer_(renderer),
        router_(router),
        deliveries_(deliveries),
        rate_limit_(rate_limit),
        on_render_failure_(on_render_failure),
        idempotency_keys_(idempotency_keys) {}

  enum Mode { kDeliver, kDryRun };

  // Runs the pipeline for one payload of an authenticated source. The request's ctx serves
  // every lookup; nothing started here uses it afterwards. A dry run takes every step up to
  // the channels and stops there: no row, no delivery, no "notification accepted" line (a
  // silenced one stops before rendering, as the real one does).
  // The rate limit comes first: a source over its limit is refused whatever it sent (dry runs
  // are counted apart, against the same limit, see Cache::CheckDryRunRateLimit). The check
  // shares its round trip with the rule lookup; a limiter that cannot answer admits the
  // notification. A template that fails follows OnRenderFailure; a dry run answers what a real
  // notification would do. With idempotency_keys, a notification that carries an
  // Idempotency-Key header is checked against it once its channels are known (kKeyStale).
  Outcome Notify(const base::Ctx& ctx, const model::Source& source, const parser::Input& input,
                 Mode mode = kDeliver);

 private:
  // The end of a notification that the active silence `silence` mutes.
  Outcome Silence(const base::Ctx& ctx, const model::Source& source,
                  const parser::ParsedMessage& msg, Matcher::Matched& matched, int64_t silence,
                  Mode mode);

  store::Store* store_;
  Matcher* matcher_;
  const Renderer* renderer_;
  Router* router_;
  Deliveries* deliveries_;
  RateLimit rate_limit_;
  OnRenderFailure on_render_failure_;
  bool idempotency_keys_;
};

}  // namespace engine

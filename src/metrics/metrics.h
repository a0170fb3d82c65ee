// The service's metrics, kept in one process-wide Prometheus registry (prometheus-cpp core)
// and written in the text exposition format by Exposition(); the HTTP route that serves them
// is the handler's business.
//
// Every label has a bounded set of values: outcomes, results and status classes are fixed
// lists; HTTP routes are the registered patterns ("/api/v1/rules/:id", never a raw path, and
// "unmatched" for requests no route took); channel types are the known kinds (SetChannelTypes)
// or "other";
// source names are made by the administrator, and past kMaxSources distinct names further
// ones count as "other".
//
// The recording calls are cheap (a hash lookup and an atomic add) and safe from any thread.
//
//   notifyd_notifications_total{outcome,source}
//   notifyd_deliveries_total{channel_type,result}
//   notifyd_deliveries_waited_total{channel_type}
//   notifyd_deliveries_folded_total{channel_type}
//   notifyd_delivery_duration_seconds{channel_type}           histogram
//   notifyd_message_log_write_failures_total
//   notifyd_cache_requests_total{cache,result}
//   notifyd_redis_errors_total
//   notifyd_db_pool_connections{state}                        gauge, in_use and idle
//   notifyd_db_pool_waits_total
//   notifyd_http_requests_total{method,route,status_class}
//   notifyd_http_request_duration_seconds{method,route}       histogram
//   notifyd_build_info{commit,version}                        gauge, always 1
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

inline constexpr size_t kMaxSources = 1000;
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Seconds = std::chrono::duration<double>;

// How one notification was answered.
enum class Outcome {
  kAccepted,
  kUnmatched,
  kFiltered,
  kSilenced,      // muted by an active silence
  kUnauthorized,  // refused by the source key check (no source: label "")
  kRateLimited,
  kParseError,   // parser setup or payload parse (422)
  kRenderError,  // template render (422)
  kError,        // any other failure answered (template unreadable, unavailable)
};
void CountNotification(Outcome outcome, std::string_view source);

enum class DeliveryResult { kSent, kFailed, kRetried };
// One delivery attempt came to `result` after `took` (the duration is recorded for sent and
// failed attempts).
void CountDelivery(std::string_view channelType, DeliveryResult result, Seconds took);

// The channel types that get a label of their own (dingtalk, wecom, bark and email until it is
// called); call it once at start-up, before the first delivery is counted.
void SetChannelTypes(std::vector<std::string> types);
// A delivery waited for a free slot of its destination's send rate.
void CountDeliveryWaited(std::string_view channelType);
// A delivery went out inside the message of another one to the same destination.
void CountDeliveryFolded(std::string_view channelType);

void CountMessageLogWriteFailure();

enum class CacheResult { kHit, kMiss, kError };
// cache: "rule" or "channels".
void CountCacheLookup(std::string_view cache, CacheResult result);
void CountRedisError();

// One HTTP request answered by a route (pattern, "" when none matched).
void CountHTTPRequest(std::string_view method, std::string_view route, int status, Seconds took);

// The database pool as it stands: connections in use and idle, and the number of times a
// caller had to wait for a connection since the start (monotonic).
void SetDBPool(int64_t inUse, int64_t idle, uint64_t waits);

void SetBuildInfo(std::string_view version, std::string_view commit);

// Runs before each exposition, to refresh gauges that are read rather than counted (the
// pool). Register at start-up, before serving.
void OnScrape(std::function<void()> refresh);

// Every metric in the Prometheus text format (version 0.0.4).
std::string Exposition();

}  // namespace metrics

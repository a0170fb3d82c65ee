// The registry and its families, built once on first use.
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

const prometheus::Histogram::BucketBoundaries kDeliveryBuckets{0.05, 0.1, 0.25, 0.5, 1,
                                                               2.5,  5,   10,   30};
const prometheus::Histogram::BucketBoundaries kHTTPBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1,    2.5,   5};

struct Metrics {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  Family<Counter>& notifications =
      BuildCounter()
          .Name("notifyd_notifications_total")
          .Help("Notifications by how they were answered and by source name.")
          .Register(*registry);
  Family<Counter>& deliveries = BuildCounter()
                                    .Name("notifyd_deliveries_total")
                                    .Help("Delivery attempts by channel type and result.")
                                    .Register(*registry);
  Family<Counter>& delivery_waits =
      BuildCounter()
          .Name("notifyd_deliveries_waited_total")
          .Help("Deliveries that waited for their destination's send rate, by channel type.")
          .Register(*registry);
  Family<Counter>& delivery_folds =
      BuildCounter()
          .Name("notifyd_deliveries_folded_total")
          .Help("Deliveries carried inside another one's message, by channel type.")
          .Register(*registry);
  Family<Histogram>& delivery_seconds =
      BuildHistogram()
          .Name("notifyd_delivery_duration_seconds")
          .Help("Time one delivery attempt took, by channel type.")
          .Register(*registry);
  Counter& log_write_failures = BuildCounter()
                                    .Name("notifyd_message_log_write_failures_total")
                                    .Help("Message-log rows that could not be written.")
                                    .Register(*registry)
                                    .Add({});
  Family<Counter>& cache_requests = BuildCounter()
                                        .Name("notifyd_cache_requests_total")
                                        .Help("Cache lookups by cache and result.")
                                        .Register(*registry);
  Counter& redis_errors = BuildCounter()
                              .Name("notifyd_redis_errors_total")
                              .Help("Redis commands that failed (a missing key is no error).")
                              .Register(*registry)
                              .Add({});
  Family<Gauge>& pool = BuildGauge()
                            .Name("notifyd_db_pool_connections")
                            .Help("Database pool connections by state.")
                            .Register(*registry);
  Gauge& pool_in_use = pool.Add({{"state", "in_use"}});
  Gauge& pool_idle = pool.Add({{"state", "idle"}});
  Counter& pool_waits = BuildCounter()
                            .Name("notifyd_db_pool_waits_total")
                            .Help("Times a caller waited for a database connection.")
                            .Register(*registry)
                            .Add({});
  Family<Counter>& http_requests =
      BuildCounter()
          .Name("notifyd_http_requests_total")
          .Help("HTTP requests by method, route pattern and status class.")
          .Register(*registry);
  Family<Histogram>& http_seconds =
      BuildHistogram()
          .Name("notifyd_http_request_duration_seconds")
          .Help("Time from routing a request to its answer, by method and route pattern.")
          .Register(*registry);
  Family<Gauge>& build_info = BuildGauge()
                                  .Name("notifyd_build_info")
                                  .Help("Version and source revision of the running binary.")
                                  .Register(*registry);

  std::mutex mu;  // guards the members below
  std::set<std::string, std::less<>> sources;
  uint64_t waits_seen = 0;
  std::vector<std::function<void()>> on_scrape;
};

Metrics& M() {
  static Metrics* m = new Metrics();  // lives to the very end: threads may record at exit
  return *m;
}

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kAccepted:
      return "accepted";
    case Outcome::kUnmatched:
      return "unmatched";
    case Outcome::kFiltered:
      return "filtered";
    case Outcome::kSilenced:
      return "silenced";
    case Outcome::kUnauthorized:
      return "unauthorized";
    case Outcome::kRateLimited:
      return "rate_limited";
    case Outcome::kParseError:
      return "parse_error";
    case Outcome::kRenderError:
      return "render_error";
    case Outcome::kError:
      return "error";
  }
  return "error";
}

std::string_view ResultName(DeliveryResult r) {
  switch (r) {
    case DeliveryResult::kSent:
      return "sent";
    case DeliveryResult::kFailed:
      return "failed";
    case DeliveryResult::kRetried:
      return "retried";
  }
  return "failed";
}

std::vector<std::string>& KnownChannelTypes() {
  static std::vector<std::string> types = {"dingtalk", "wecom", "bark", "email"};
  return types;
}

std::string ChannelType(std::string_view type) {
  for (const std::string& known : KnownChannelTypes()) {
    if (type == known) return known;
  }
  return "other";
}

std::string SourceLabel(Metrics& m, std::string_view source) {
  std::lock_guard lock(m.mu);
  if (m.sources.contains(source)) return std::string(source);
  if (m.sources.size() >= kMaxSources) return "other";
  m.sources.emplace(source);
  return std::string(source);
}

std::string MethodLabel(std::string_view method) {
  for (std::string_view known : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
    if (method == known) return std::string(known);
  }
  return "other";
}

std::string StatusClass(int status) {
  if (status < 100 || status > 599) return "other";
  return std::string(1, static_cast<char>('0' + status / 100)) + "xx";
}

// Family::Add builds a label map, takes the family's lock and hashes the labels on every call;
// the label sets a process records are few. So each thread remembers the series it recorded
// by their label values (the series live as long as the registry, that is to the end).
template <class T>
class Seen {
 public:
  // The series of these label values; make() finds it in its family the first time.
  template <class Make>
  T& Get(std::initializer_list<std::string_view> values, Make make) {
    key_.clear();
    for (std::string_view v : values) {
      key_ += std::to_string(v.size());
      key_ += ':';
      key_ += v;
    }
    if (auto it = series_.find(key_); it != series_.end()) return *it->second;
    if (series_.size() >= kMaxRemembered) series_.clear();
    T& s = make();
    series_.emplace(key_, &s);
    return s;
  }

 private:
  static constexpr size_t kMaxRemembered = 4096;
  std::string key_;  // reused between calls
  std::unordered_map<std::string, T*> series_;
};

}  // namespace

void CountNotification(Outcome outcome, std::string_view source) {
  // A source's label never changes once given (names are only ever added to the set).
  thread_local Seen<Counter> seen;
  Metrics& m = M();
  seen.Get({OutcomeName(outcome), source},
           [&]() -> Counter& {
             return m.notifications.Add({{"outcome", std::string(OutcomeName(outcome))},
                                         {"source", SourceLabel(m, source)}});
           })
      .Increment();
}

void CountDelivery(std::string_view channelType, DeliveryResult result, Seconds took) {
  thread_local Seen<Counter> seenCount;
  thread_local Seen<Histogram> seenTime;
  Metrics& m = M();
  seenCount
      .Get({channelType, ResultName(result)},
           [&]() -> Counter& {
             return m.deliveries.Add({{"channel_type", ChannelType(channelType)},
                                      {"result", std::string(ResultName(result))}});
           })
      .Increment();
  if (result != DeliveryResult::kRetried) {
    seenTime
        .Get({channelType},
             [&]() -> Histogram& {
               return m.delivery_seconds.Add({{"channel_type", ChannelType(channelType)}},
                                             kDeliveryBuckets);
             })
        .Observe(took.count());
  }
}

void SetChannelTypes(std::vector<std::string> types) { KnownChannelTypes() = std::move(types); }

namespace {

void CountByChannelType(Family<Counter>& family, Seen<Counter>& seen, std::string_view type) {
  seen.Get({type},
           [&]() -> Counter& {
             return family.Add({{"channel_type", ChannelType(type)}});
           })
      .Increment();
}

}  // namespace

void CountDeliveryWaited(std::string_view channelType) {
  thread_local Seen<Counter> seen;
  CountByChannelType(M().delivery_waits, seen, channelType);
}

void CountDeliveryFolded(std::string_view channelType) {
  thread_local Seen<Counter> seen;
  CountByChannelType(M().delivery_folds, seen, channelType);
}

void CountMessageLogWriteFailure() { M().log_write_failures.Increment(); }

void CountCacheLookup(std::string_view cache, CacheResult result) {
  thread_local Seen<Counter> seen;
  std::string_view r = result == CacheResult::kHit    ? "hit"
                       : result == CacheResult::kMiss ? "miss"
                                                      : "error";
  seen.Get({cache, r},
           [&]() -> Counter& {
             return M().cache_requests.Add(
                 {{"cache", std::string(cache)}, {"result", std::string(r)}});
           })
      .Increment();
}

void CountRedisError() { M().redis_errors.Increment(); }

void CountHTTPRequest(std::string_view method, std::string_view route, int status, Seconds took) {
  thread_local Seen<Counter> seenCount;
  thread_local Seen<Histogram> seenTime;
  Metrics& m = M();
  const std::string_view r = route.empty() ? "unmatched" : route;
  const char statusClass[] = {
      static_cast<char>(status < 100 || status > 599 ? '-' : '0' + status / 100)};
  seenCount
      .Get({method, r, std::string_view(statusClass, 1)},
           [&]() -> Counter& {
             return m.http_requests.Add({{"method", MethodLabel(method)},
                                         {"route", std::string(r)},
                                         {"status_class", StatusClass(status)}});
           })
      .Increment();
  seenTime
      .Get({method, r},
           [&]() -> Histogram& {
             return m.http_seconds.Add({{"method", MethodLabel(method)}, {"route", std::string(r)}},
                                       kHTTPBuckets);
           })
      .Observe(took.count());
}

void SetDBPool(int64_t inUse, int64_t idle, uint64_t waits) {
  Metrics& m = M();
  m.pool_in_use.Set(static_cast<double>(inUse));
  m.pool_idle.Set(static_cast<double>(idle));
  std::lock_guard lock(m.mu);
  if (waits > m.waits_seen) {
    m.pool_waits.Increment(static_cast<double>(waits - m.waits_seen));
    m.waits_seen = waits;
  }
}

void SetBuildInfo(std::string_view version, std::string_view commit) {
  M().build_info.Add({{"version", std::string(version)}, {"commit", std::string(commit)}}).Set(1);
}

void OnScrape(std::function<void()> refresh) {
  Metrics& m = M();
  std::lock_guard lock(m.mu);
  m.on_scrape.push_back(std::move(refresh));
}

std::string Exposition() {
  Metrics& m = M();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(m.mu);
    hooks = m.on_scrape;
  }
  for (auto& h : hooks) h();
  return prometheus::TextSerializer().Serialize(m.registry->Collect());
}

}  // namespace metrics

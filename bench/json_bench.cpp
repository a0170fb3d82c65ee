// Decoding of notification payloads: our Parse next to a RapidJSON DOM parse of the same bytes,
// for a typical ~1 KB notification and a ~64 KB batch (an alert group with many alerts).
// Also the encoding of the decoded payload as the message log stores it.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

#include "json/json.h"

namespace {

const std::string& SmallPayload() {
  static const std::string s = R"({
  "event": "deploy.finished",
  "data": {
    "status": "success",
    "environment": "production",
    "service": "billing-api",
    "version": "v2.14.3",
    "duration_ms": 184523,
    "ratio": 0.9731,
    "started_at": "2024-05-02T10:14:07Z",
    "finished_at": "2024-05-02T10:17:11Z",
    "triggered_by": {"login": "alice", "id": 48213, "email": "alice@example.com", "admin": false},
    "repository": {
      "name": "billing-api",
      "full_name": "acme/billing-api",
      "url": "https://git.example.com/acme/billing-api",
      "default_branch": "main",
      "private": true
    },
    "commit": {
      "sha": "9f3c2a7e41d8b0c5e6f7a8b9c0d1e2f3a4b5c6d7",
      "message": "Fix rounding of invoice totals when the currency has no minor unit\n\nCloses #1234",
      "author": "Alice Example <alice@example.com>"
    },
    "hosts": ["app-01.prod", "app-02.prod", "app-03.prod", "app-04.prod"],
    "checks": [
      {"name": "unit", "passed": 1523, "failed": 0, "skipped": 12},
      {"name": "integration", "passed": 214, "failed": 0, "skipped": 3},
      {"name": "smoke", "passed": 18, "failed": 0, "skipped": 0}
    ],
    "labels": {"team": "payments", "tier": "1", "region": "eu-west-1", "on_call": "bob"},
    "notes": null,
    "url": "https://ci.example.com/acme/billing-api/pipelines/88231?tab=summary&view=full"
  }
})";
  return s;
}

const std::string& LargePayload() {
  static const std::string s = [] {
    std::string out = R"({"event":"alerts.firing","receiver":"ops-chat","status":"firing",)"
                      R"("groupLabels":{"alertname":"HighLatency"},"alerts":[)";
    for (int i = 0; out.size() < 64 * 1024 - 600; ++i) {
      if (i > 0) out += ',';
      const std::string n = std::to_string(i);
      out += R"({"status":"firing","labels":{"alertname":"HighLatency","instance":"api-)" + n +
             R"(.prod:9100","job":"node","severity":")" + (i % 3 ? "warning" : "critical") +
             R"("},"annotations":{"summary":"p99 latency above 750ms on api-)" + n +
             R"(","description":"The 99th percentile of request latency has been above the )"
             R"(threshold for 5 minutes.","value":")" +
             std::to_string(750 + i * 3.25) +
             R"("},"startsAt":"2024-05-02T10:14:07.123Z","endsAt":"0001-01-01T00:00:00Z",)"
             R"("value":)" +
             std::to_string(0.75 + i / 1000.0) + R"(,"count":)" + n + "}";
    }
    out += R"(],"externalURL":"http://alertmanager.example.com:9093","truncated":false})";
    return out;
  }();
  return s;
}

void OurParse(benchmark::State& state, const std::string& (*payload)()) {
  const std::string& text = payload();
  for (auto _ : state) {
    auto v = json::Parse(text);
    if (!v) state.SkipWithError(v.error().message.c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void RapidJsonParse(benchmark::State& state, const std::string& (*payload)()) {
  const std::string& text = payload();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void OurEncode(benchmark::State& state, const std::string& (*payload)()) {
  const std::string& text = payload();
  auto v = json::Parse(text);
  size_t n = 0;
  for (auto _ : state) {
    std::string out = json::Encode(*v);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK_CAPTURE(OurParse, small_1k, SmallPayload);
BENCHMARK_CAPTURE(RapidJsonParse, small_1k, SmallPayload);
BENCHMARK_CAPTURE(OurParse, large_64k, LargePayload);
BENCHMARK_CAPTURE(RapidJsonParse, large_64k, LargePayload);
BENCHMARK_CAPTURE(OurEncode, small_1k, SmallPayload);
BENCHMARK_CAPTURE(OurEncode, large_64k, LargePayload);

}  // namespace

BENCHMARK_MAIN();

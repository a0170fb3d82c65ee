// Round-trip cost of the cache operations on the notify path, against the test Redis
// (NOTIFY_TEST_REDIS_HOST/PORT, database 5). Run with --benchmark_filter as needed; the
// threaded variants show how the connection pool behaves under concurrent requests.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "cache/cache.h"

namespace {

cache::Cache* shared() {
  static std::once_flag once;
  static std::unique_ptr<cache::Cache> c;
  std::call_once(once, [] {
    const char* h = std::getenv("NOTIFY_TEST_REDIS_HOST");
    const char* p = std::getenv("NOTIFY_TEST_REDIS_PORT");
    redis::Settings rs;
    rs.host = h ? h : "127.0.0.1";
    rs.port = p ? std::atoll(p) : 26379;
    rs.db = 5;
    auto made = cache::NewCache(rs);
    if (made) c = std::move(*made);
  });
  return c.get();
}

void BM_CheckRateLimit(benchmark::State& state) {
  cache::Cache* c = shared();
  if (c == nullptr) return state.SkipWithError("redis unreachable");
  base::Ctx ctx = base::Ctx::Background();
  int64_t source = 1000 + state.thread_index();
  for (auto _ : state) {
    auto r = c->CheckRateLimit(ctx, source, 1000000);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r->allowed);
  }
}
BENCHMARK(BM_CheckRateLimit)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetRuleHit(benchmark::State& state) {
  cache::Cache* c = shared();
  if (c == nullptr) return state.SkipWithError("redis unreachable");
  base::Ctx ctx = base::Ctx::Background();
  cache::CachedRule cr{5, 7, std::string(200, 'x'), R"([{"field":"level","operator":"eq"}])"};
  if (!c->SetRule(ctx, 1000, "bench", cr)) return state.SkipWithError("set failed");
  for (auto _ : state) {
    auto r = c->GetRule(ctx, 1000, "bench");
    if (!r) return state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r->rule_id);
  }
}
BENCHMARK(BM_GetRuleHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetChannelsHit(benchmark::State& state) {
  cache::Cache* c = shared();
  if (c == nullptr) return state.SkipWithError("redis unreachable");
  base::Ctx ctx = base::Ctx::Background();
  std::vector<cache::CachedChannel> chs = {
      {3, "bark", R"({"url":"https://api.day.app/key"})"},
      {5, "dingtalk", R"({"webhook":"https://oapi.dingtalk.com/robot/send?t=x","secret":"s"})"}};
  if (!c->SetChannels(ctx, 1000, chs)) return state.SkipWithError("set failed");
  for (auto _ : state) {
    auto r = c->GetChannels(ctx, 1000);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r->size());
  }
}
BENCHMARK(BM_GetChannelsHit)->Threads(1)->UseRealTime();

}  // namespace

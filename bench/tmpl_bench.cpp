// Rendering cost per notification: the renderer parses the template text and executes it on
// every call, so each case measures both (and, for the typical case, each on its own).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/renderer.h"
#include "json/json.h"
#include "tmpl/tmpl.h"

namespace {

// About 1 KB of payload: a CI/deploy event with nested objects and a short list.
json::Object TypicalData() {
  auto v = json::Parse(R"({
    "status": "success", "environment": "production", "duration": 184.25,
    "repo": {"name": "payments-api", "full_name": "acme/payments-api", "private": true,
             "owner": {"login": "acme", "id": 1042, "type": "Organization"},
             "default_branch": "main", "stars": 128, "url": "https://git.example.com/acme/payments-api"},
    "commit": {"id": "9f3c2a1b7e6d5c4b3a29181716151413", "message": "Fix rounding of refunds in EUR",
               "author": {"name": "Alice Example", "email": "alice@example.com"},
               "timestamp": 1700000000, "added": ["src/refund.go"], "modified": ["src/money.go", "src/money_test.go"]},
    "pipeline": {"id": 77123, "stages": ["build", "test", "deploy"], "runner": "runner-eu-3",
                 "triggered_by": "push", "queued_seconds": 4.5},
    "labels": {"team": "billing", "tier": "critical", "region": "eu-west-1", "oncall": "bob"},
    "url": "https://ci.example.com/acme/payments-api/pipelines/77123",
    "notes": "Deployment finished without manual approval; canary healthy for 10 minutes."
  })");
  return v->object();
}

// About 200 bytes with five actions.
constexpr std::string_view kTypical =
    "[{{.environment}}] {{.repo.full_name}} deploy {{.status}}\n"
    "Commit: {{.commit.message}} by {{.commit.author.name}}\n"
    "Took {{printf \"%.1f\" .duration}}s. Details: {{.url}}\n";

void BM_RenderTypical(benchmark::State& state) {
  json::Object data = TypicalData();
  engine::Renderer r;
  for (auto _ : state) {
    auto out = r.Render(kTypical, data);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderTypical);

void BM_ParseTypical(benchmark::State& state) {
  for (auto _ : state) {
    auto t = tmpl::Template::Parse("notify", kTypical);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseTypical);

void BM_ExecuteTypical(benchmark::State& state) {
  json::Object data = TypicalData();
  auto t = tmpl::Template::Parse("notify", kTypical);
  for (auto _ : state) {
    auto out = t->Execute(data);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExecuteTypical);

// The same with the shipped render settings (missing keys as nil, whole numbers as digits) and
// two whole numbers printed, which then take the integer path.
void BM_ExecuteTypicalShipped(benchmark::State& state) {
  json::Object data = TypicalData();
  auto t = tmpl::Template::Parse(
      "notify", std::string(kTypical) + "Pipeline {{.pipeline.id}} at {{.commit.timestamp}}\n");
  const tmpl::ExecOptions shipped{.missing_key_zero = true, .exact_integers = state.range(0) != 0};
  for (auto _ : state) {
    auto out = t->Execute(data, shipped);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExecuteTypicalShipped)->Arg(0)->Arg(1);

json::Object ListData(int n) {
  std::string body = "{\"event\":\"alerts\",\"alerts\":[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) body += ",";
    body += "{\"name\":\"disk-" + std::to_string(i) + "\",\"severity\":\"" +
            (i % 3 == 0 ? "critical" : "warning") + "\",\"value\":" + std::to_string(90 + i % 10) +
            ".5,\"labels\":{\"host\":\"node-" + std::to_string(i) + "\",\"dc\":\"eu\"}}";
  }
  body += "]}";
  return json::Parse(body)->object();
}

void BM_RenderRange100(benchmark::State& state) {
  json::Object data = ListData(100);
  engine::Renderer r;
  constexpr std::string_view kRange =
      "{{len .alerts}} alerts:\n{{range $i, $a := .alerts}}{{if eq $a.severity \"critical\"}}!! "
      "{{end}}{{$i}}. {{$a.name}} on {{$a.labels.host}} = {{$a.value}}\n{{end}}";
  for (auto _ : state) {
    auto out = r.Render(kRange, data);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderRange100);

void BM_RenderPrintfHeavy(benchmark::State& state) {
  json::Object data = TypicalData();
  engine::Renderer r;
  constexpr std::string_view kPrintf =
      "{{printf \"%-12s|%8.2f|%5d|%x\" .status .duration (len .repo.name) .repo.owner.login}}\n"
      "{{printf \"%q %v %T\" .commit.message .labels .pipeline.stages}}\n"
      "{{printf \"%.0f %e %g %+.3e\" .commit.timestamp .duration .pipeline.queued_seconds 1e-7}}\n"
      "{{printf \"%s/%s@%s\" .repo.owner.login .repo.name (slice .commit.id 0 8)}}\n"
      "{{printf \"%08.3f|%-10v|%#v\" .duration .pipeline.runner .labels.tier}}\n";
  for (auto _ : state) {
    auto out = r.Render(kPrintf, data);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderPrintfHeavy);

// With TEMPLATE_CASES_DIR set (the side-by-side harness sets it), also the shared cases
// NAME.tmpl + NAME.json, the whole JSON object as data: parse + execute, and each on its own.
// TMPL_BENCH_ITERATIONS=N fixes their iteration count, so that instruction counts under
// valgrind --tool=callgrind divide exactly, e.g. with TMPL_BENCH_ITERATIONS=100:
//   valgrind --tool=callgrind --toggle-collect='tmpl::Template::Parse*'
//     --toggle-collect='tmpl::Template::Execute*' tmpl_bench
//     --benchmark_filter=BM_RenderCase/range100
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool RegisterCaseBenchmarks() {
  const char* dir = std::getenv("TEMPLATE_CASES_DIR");
  if (dir == nullptr) return false;
  const char* iterations = std::getenv("TMPL_BENCH_ITERATIONS");
  auto fix = [n = iterations != nullptr ? std::atoll(iterations)
                                        : 0](benchmark::internal::Benchmark* b) {
    if (n > 0) b->Iterations(n);
  };
  for (const char* name : {"typical", "range100", "printf"}) {
    std::string base = std::string(dir) + "/" + name;
    auto text = std::make_shared<std::string>(ReadFile(base + ".tmpl"));
    auto parsed = json::Parse(ReadFile(base + ".json"));
    if (text->empty() || !parsed || !parsed->is_object()) continue;
    auto data = std::make_shared<json::Object>(parsed->object());
    fix(benchmark::RegisterBenchmark(("BM_RenderCase/" + std::string(name)).c_str(),
                                     [text, data](benchmark::State& state) {
                                       for (auto _ : state) {
                                         auto t = tmpl::Template::Parse("notify", *text);
                                         auto out = t->Execute(*data);
                                         benchmark::DoNotOptimize(out);
                                       }
                                     }));
    fix(benchmark::RegisterBenchmark(("BM_ParseCase/" + std::string(name)).c_str(),
                                     [text](benchmark::State& state) {
                                       for (auto _ : state) {
                                         auto t = tmpl::Template::Parse("notify", *text);
                                         benchmark::DoNotOptimize(t);
                                       }
                                     }));
    fix(benchmark::RegisterBenchmark(("BM_ExecuteCase/" + std::string(name)).c_str(),
                                     [text, data](benchmark::State& state) {
                                       auto t = tmpl::Template::Parse("notify", *text);
                                       for (auto _ : state) {
                                         auto out = t->Execute(*data);
                                         benchmark::DoNotOptimize(out);
                                       }
                                     }));
  }
  return true;
}
const bool kCaseBenchmarks = RegisterCaseBenchmarks();

}  // namespace

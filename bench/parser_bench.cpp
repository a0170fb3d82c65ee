// Notification parsing and condition evaluation as the notify endpoint runs them per request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "condition/condition.h"
#include "parser/parser.h"

namespace {

// A monitoring alert of about 1 KB: nested labels, a list, numbers, booleans and a null.
std::string AlertPayload(int index) {
  std::string i = std::to_string(index);
  return R"x({"event":"cpu_high","data":{"host":"web-)x" + i +
         R"x(.prod.example.com","cluster":"eu-west-1","service":"checkout","severity":"critical",)x"
         R"x("value":97.25,"threshold":90,"duration_s":300,"acknowledged":false,"runbook":null,)x"
         R"x("summary":"CPU usage above 90% for 5 minutes on web-)x" +
         i +
         R"x( (checkout, eu-west-1)",)x"
         R"x("labels":{"team":"payments","env":"prod","tier":"frontend","owner":"alice@example.com",)x"
         R"x("region":"eu-west-1","az":"eu-west-1b","instance_type":"c6i.2xlarge"},)x"
         R"x("tags":["linux","nginx","checkout","pci","autoscaled","spot"],)x"
         R"x("samples":[91.5,93.25,95.0,96.75,97.25,97.0,96.5,97.25],)x"
         R"x("links":{"dashboard":"https://grafana.example.com/d/abc123/cpu?var-host=web-)x" +
         i + R"x(","alert":"https://alerts.example.com/a/)x" + i +
         R"x("},"started_at":"2024-05-01T12:34:56Z","fingerprint":"9f86d081884c7d659a2feaa0c55ad015",)x"
         R"x("message":"Load average 14.2 13.8 12.9; top: nginx 61%, php-fpm 22%, node 9%",)x"
         R"x("description":"Sustained CPU saturation usually follows a traffic spike or a stuck )x"
         R"x(worker; check the request rate on the dashboard and restart php-fpm if it is hung"}})x";
}

// About 64 KB: a build report whose top-level members are all copied into the data map.
std::string BuildReport() {
  std::string s = R"x({"event":"build_finished","project":"shop","status":"failed","tests":[)x";
  for (int i = 0; s.size() < 64 * 1024 - 200; ++i) {
    if (i > 0) s += ",";
    s += R"x({"name":"suite/case_)x" + std::to_string(i) + R"x(","ok":)x" +
         (i % 17 == 0 ? "false" : "true") + R"x(,"ms":)x" + std::to_string(i * 7 % 1000) +
         R"x(.5,"log":"line one\nline two \u00e9"})x";
  }
  s += R"x(],"duration_s":1234.5})x";
  return s;
}

void ParseJson(benchmark::State& state, const std::string& body) {
  parser::JSONParser p;
  if (!p.Parse(body)) {
    state.SkipWithError("payload does not parse");
    return;
  }
  for (auto _ : state) {
    auto m = p.Parse(body);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_JsonParse1KB(benchmark::State& state) { ParseJson(state, AlertPayload(7)); }
BENCHMARK(BM_JsonParse1KB);

void BM_JsonParse64KB(benchmark::State& state) { ParseJson(state, BuildReport()); }
BENCHMARK(BM_JsonParse64KB);

constexpr const char* kLogPattern =
    R"x((?P<ts>\S+) (?<level>[A-Z]+) \[(?<event>[a-z_]+)\] host=(?<host>\S+) msg="(?<msg>[^"]*)")x";
const std::string kLogLine =
    R"x(2024-05-01T12:34:56Z ERROR [disk_full] host=db-3.prod msg="/var at 97%, 1.2 GB left")x";

// What the notify endpoint does for a regex source: ask for the source's parser (remembered by
// mode and pattern), then parse once.
void BM_RegexParseNewParserPerCall(benchmark::State& state) {
  if (!parser::NewParser("regex", kLogPattern).value()->Parse(kLogLine)) {
    state.SkipWithError("log line does not match");
    return;
  }
  for (auto _ : state) {
    auto p = parser::NewParser("regex", kLogPattern);
    auto m = (*p)->Parse(kLogLine);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RegexParseNewParserPerCall);

// Compiling the pattern on every call, as the endpoint did before parsers were remembered.
void BM_RegexParseCompilePerCall(benchmark::State& state) {
  for (auto _ : state) {
    auto p = parser::NewRegexParser(kLogPattern);
    auto m = (*p)->Parse(kLogLine);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RegexParseCompilePerCall);

// The same parse on a parser built once, to show what the compile costs.
void BM_RegexParsePrecompiled(benchmark::State& state) {
  auto p = parser::NewParser("regex", kLogPattern);
  for (auto _ : state) {
    auto m = (*p)->Parse(kLogLine);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RegexParsePrecompiled);

void BM_EvaluateFiveConditions(benchmark::State& state) {
  auto m = parser::JSONParser().Parse(AlertPayload(7));
  const std::vector<model::Condition> conditions = {
      {"severity", "eq", "critical"},      {"value", "gte", "90"},
      {"summary", "contains", "checkout"}, {"runbook", "exists", ""},
      {"threshold", "lt", "95.5"},
  };
  bool all = false;
  for (auto _ : state) {
    all = condition::Evaluate(conditions, m->data);
    benchmark::DoNotOptimize(all);
  }
  if (!all) state.SkipWithError("conditions were expected to hold");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EvaluateFiveConditions);

}  // namespace

// In-process cost of one request through the router and a chain, without sockets.
#include <benchmark/benchmark.h>

#include "http/http.h"

namespace {

http::Engine& TestEngine() {
  static http::Engine* e = [] {
    auto* e = new http::Engine();
    e->Use(http::Recovery());
    e->GET("/health", [](http::Context& c) { c.JSON(200, R"({"status":"ok"})"); });
    http::RouterGroup api = e->Group("/api/v1");
    http::RouterGroup admin = api.Group("");
    admin.Use([](http::Context& c) {
      if (c.Header("Authorization") != "Bearer k") c.AbortWithJSON(401, "{}");
    });
    for (const char* kind : {"sources", "templates", "channels", "rules"}) {
      std::string base = std::string("/") + kind;
      admin.GET(base, [](http::Context& c) { c.JSON(200, "null"); });
      admin.GET(base + "/:id", [](http::Context& c) { c.JSON(200, c.Param("id")); });
      admin.PUT(base + "/:id", [](http::Context& c) { c.JSON(200, "{}"); });
    }
    admin.PATCH("/rules/:id/channels/:channel_id/enable",
                [](http::Context& c) { c.JSON(200, "{}"); });
    return e;
  }();
  return *e;
}

void Serve(benchmark::State& state, const char* method, const char* target) {
  http::Engine& e = TestEngine();
  for (auto _ : state) {
    http::Request r;
    r.method = method;
    r.target = target;
    r.headers = {{"Host", "x"}, {"Authorization", "Bearer k"}};
    benchmark::DoNotOptimize(e.ServeHTTP(std::move(r)));
  }
}

void BM_Health(benchmark::State& s) { Serve(s, "GET", "/health"); }
void BM_ParamRoute(benchmark::State& s) { Serve(s, "GET", "/api/v1/rules/42"); }
void BM_DeepParams(benchmark::State& s) { Serve(s, "PATCH", "/api/v1/rules/42/channels/7/enable"); }
void BM_NotFound(benchmark::State& s) { Serve(s, "GET", "/api/v1/nothing/here"); }
void BM_Redirect(benchmark::State& s) { Serve(s, "GET", "/api/v1/sources/"); }

BENCHMARK(BM_Health);
BENCHMARK(BM_ParamRoute);
BENCHMARK(BM_DeepParams);
BENCHMARK(BM_NotFound);
BENCHMARK(BM_Redirect);

}  // namespace

BENCHMARK_MAIN();

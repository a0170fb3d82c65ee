// A server with the service's HTTP front and nothing but GET /health, for load comparisons.
// Usage: http_health_server [port]   (prints "listening on <port>", stops on SIGINT/SIGTERM)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "http/http.h"

int main(int argc, char** argv) {
  // Signals are taken by one waiting thread; every thread started later inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  http::Engine engine;
  engine.Use(http::Recovery());
  engine.GET(
      "/health", [](http::Context& c) { c.JSON(200, R"({"status":"ok"})"); }, http::Exec::kInline);
  http::ServerOptions opts;
  opts.port = argc > 1 ? std::atoi(argv[1]) : 18080;
  http::Server server(engine, opts);
  auto port = server.Listen();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().message.c_str());
    return 1;
  }
  std::printf("listening on %d\n", *port);
  std::fflush(stdout);
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    auto st = server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!st) std::fprintf(stderr, "shutdown: %s\n", st.error().message.c_str());
  });
  auto st = server.Serve();
  waiter.join();
  return st ? 0 : 1;
}

// notifyd: reads its command line (src/cli/cli.h: --config, --check-config, --init-db,
// --print-schema, --version, --help), loads its configuration, opens the database and the
// optional Redis cache, serves the notification and administration API, and shuts down
// gracefully on SIGINT or SIGTERM. Under systemd (Type=notify) it reports READY=1 once
// listening, STOPPING=1 at shutdown and keeps the watchdog fed when the unit sets WatchdogSec.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "adapter/adapter.h"
#include "base/thread_pool.h"
#include "cache/cache.h"
#include "cli/cli.h"
#include "config/config.h"
#include "console/console.h"
#include "engine/engine.h"
#include "handler/handler.h"
#include "http/http.h"
#include "httpclient/httpclient.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "store/schema.h"
#include "store/store.h"
#include "systemd/systemd.h"

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);

// Request workers run the handlers, which block on the database and Redis; they start on demand
// and end when idle. With recorded outcomes each notification also waits for its rows' commit,
// so twice as many keep the same number of requests doing work; without, more workers only
// lengthen the queues at the database (the slowest answers took twice as long with 64).
int RequestWorkers(const config::Config& cfg) { return cfg.delivery.record_outcome ? 64 : 32; }
// Every thread that may hold a database connection (request workers, the deliveries' row
// writers, claimer and lease renewer, the readiness probe, the message log's purge, the
// idempotency keys' purge) gets one without waiting; Redis is used by the workers, the probe
// and the deliveries' send budget.
int DatabaseConnections(const config::Config& cfg) {
  return RequestWorkers(cfg) + engine::Deliveries::kDatabaseThreads + 3;
}
int RedisConnections(const config::Config& cfg) { return RequestWorkers(cfg) + 2; }
// Background threads end after this long without work; they are started again on demand.
constexpr auto kBackgroundIdle = std::chrono::seconds(10);

std::chrono::milliseconds Seconds(int64_t s) {
  return std::chrono::milliseconds(std::clamp<int64_t>(s, 0, int64_t{1} << 40) * 1000);
}

size_t LimitOf(int64_t n) { return n > 0 ? static_cast<size_t>(n) : 0; }

// Clients may hold at most what the descriptor limit leaves after the database, Redis,
// webhook and SMTP connections and the files the process opens.
size_t ConnectionCap(int64_t configured) {
  auto limit = http::RaiseDescriptorLimit();
  if (!limit) {
    logging::Warn("descriptor limit not raised", {{"error", limit.error()}});
    return LimitOf(configured);
  }
  uint64_t reserve = std::min<uint64_t>(256, *limit / 4);
  uint64_t room = *limit > reserve ? *limit - reserve : 1;
  if (configured <= 0 || static_cast<uint64_t>(configured) > room) return room;
  return static_cast<size_t>(configured);
}

adapter::SMTPSettings SMTPSettingsOf(const config::SMTPConfig& c) {
  return {.host = c.host, .port = c.port, .user = c.user, .password = c.password, .from = c.from};
}

engine::DeliveryOptions DeliveryOptionsOf(const config::Config& cfg) {
  engine::DeliveryOptions o;
  o.record_outcome = cfg.delivery.record_outcome;
  o.max_attempts = cfg.delivery.max_attempts;
  o.retry_for = cfg.delivery.retry_for;
  o.backoff_initial = cfg.delivery.backoff_initial;
  o.backoff_max = cfg.delivery.backoff_max;
  o.lease = cfg.delivery.lease;
  o.rate_limits = cfg.delivery.rate_limits;
  // A row of a body at the size limit must still be accepted by the database.
  o.max_stored_bytes =
      cfg.delivery.max_stored_bytes > 0 ? cfg.delivery.max_stored_bytes : cfg.server.max_body_bytes;
  return o;
}

// --init-db: the store is open; creates or checks the tables and gives the exit status.
int initDatabase(store::Store& store) {
  auto report = store::InitSchema(base::Ctx::Background(), store);
  (void)store.Close();
  if (!report) {
    logging::Error(report.error().IsConflict() ? "database does not match the schema"
                                               : "database set-up failed",
                   {{"error", report.error()}});
    return 1;
  }
  logging::Info("database ready", {{"created", report->created}, {"matched", report->matched}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = cli::Parse(argc, argv);
  if (!args) {
    std::fprintf(stderr, "notifyd: %s\n%s", args.error().message.c_str(), cli::Usage().c_str());
    return cli::kExitUsage;
  }
  switch (args->action) {
    case cli::Options::Action::kHelp:
      std::fputs(cli::Usage().c_str(), stdout);
      return 0;
    case cli::Options::Action::kVersion:
      std::fputs(cli::VersionText().c_str(), stdout);
      return 0;
    case cli::Options::Action::kCheckConfig:
      return cli::CheckConfig(args->config_path, stdout, stderr);
    case cli::Options::Action::kPrintSchema: {
      std::string_view schema = store::BuiltInSchema();
      std::fwrite(schema.data(), 1, schema.size(), stdout);
      return 0;
    }
    case cli::Options::Action::kInitDb:
    case cli::Options::Action::kServe:
      break;
  }

  // SIGINT and SIGTERM are taken by sigwait below; blocking them first keeps every thread
  // started from here on from receiving them, so a second signal changes nothing.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto cfg = config::Load(args->config_path);
  if (!cfg) {
    logging::Error("failed to load config", {{"error", cfg.error()}});
    return 1;
  }

  auto st = store::NewStore(cfg->database, DatabaseConnections(*cfg));
  if (!st) {
    logging::Error("failed to connect to MySQL", {{"error", st.error()}});
    return 1;
  }
  std::unique_ptr<store::Store> store = std::move(*st);
  if (args->action == cli::Options::Action::kInitDb) return initDatabase(*store);

  std::unique_ptr<cache::Cache> cache;
  if (cfg->redis.Configured()) {
    cache::Events events{
        .lost =
            [](const base::Error& e) {
              logging::Warn("redis connection lost, reconnecting in the background",
                            {{"error", e}});
            },
        .recovered = [] { logging::Info("redis reachable again, cache and rate limit back on"); },
        .switched =
            [](const std::string& primary) {
              logging::Info("redis primary switched", {{"primary", primary}});
            },
    };
    auto c = cache::NewCache(cfg->redis, RedisConnections(*cfg), std::move(events));
    if (c) {
      cache = std::move(*c);
    } else {
      logging::Warn("redis connection failed, running without cache", {{"error", c.error()}});
      // The connection is not tried again: say what that means for the rest of the run.
      logging::Warn("redis is not retried: cache and rate limit stay off until restart");
    }
  } else {
    logging::Warn("redis not configured, running without cache");
  }

  {
    std::vector<std::string> kinds;
    for (const adapter::KindInfo* k : adapter::Kinds()) kinds.emplace_back(k->name);
    metrics::SetChannelTypes(std::move(kinds));
  }
  adapter::DispatchOptions dispatch;
  dispatch.per_destination_limit = LimitOf(cfg->delivery.per_destination_limit);
  if (cfg->delivery.per_destination_queue > 0) {
    dispatch.per_destination_queue = LimitOf(cfg->delivery.per_destination_queue);
  }
  dispatch.cut_oversized = cfg->delivery.cut_oversized;
  adapter::ConfigureShared(dispatch);
  adapter::Dispatcher& dispatcher = adapter::SharedDispatcher();

  auto matcher = engine::NewMatcher(store.get(), cache.get(), cfg->cache.template_text);
  engine::Renderer renderer(tmpl::ExecOptions{.missing_key_zero = cfg->render.missing_key == "zero",
                                              .exact_integers = cfg->render.exact_integers});
  engine::SenderFactory senders = [smtp = SMTPSettingsOf(cfg->smtp)](std::string_view type) {
    return adapter::NewSender(type, smtp);
  };
  auto router = engine::NewRouter(store.get(), cache.get());
  engine::Deliveries deliveries(store.get(), senders, DeliveryOptionsOf(*cfg), &dispatcher,
                                cache.get());
  deliveries.Run();
  auto logPurge = engine::NewMessageLogPurge(store.get(), cfg->message_log.retention);
  if (logPurge) logPurge->Run();
  std::unique_ptr<engine::Purge> keyPurge;
  if (cfg->server.idempotency_keys != 0) {
    keyPurge = engine::NewRequestKeyPurge(store.get());
    keyPurge->Run();
  }
  engine::Notifier notifier(store.get(), matcher.get(), &renderer, router.get(), &deliveries,
                            engine::RateLimit{cache.get(), cfg->rate_limit.default_limit},
                            cfg->render.on_failure == "deliver" ? engine::OnRenderFailure::kDeliver
                                                                : engine::OnRenderFailure::kReject,
                            cfg->server.idempotency_keys != 0);
  handler::NotifyHandler notify(&notifier);
  auto sources =
      handler::NewSourceHandler(store.get(), cache.get(), cfg->server.check_patterns != 0);
  auto templates = handler::NewTemplateHandler(
      store.get(), cache.get(), LimitOf(cfg->server.max_template_bytes), cfg->cache.template_text);
  auto channels =
      handler::NewChannelHandler(store.get(), cache.get(), cfg->server.check_channel_config != 0);
  auto rules = handler::NewRuleHandler(store.get(), cache.get());
  auto logs = handler::NewMessageLogHandler(store.get(), cfg->server.max_page_size,
                                            cfg->server.max_page_bytes);
  handler::SilenceHandler silences(store.get(), cfg->server.max_page_size);
  base::ThreadPool probes(1, 1, base::ThreadPool::Elastic{.idle_timeout = kBackgroundIdle});
  handler::ReadyHandler ready(store.get(), cache.get(), cfg->redis.Configured(), &probes);
  handler::TemplatePreviewHandler preview(&renderer, LimitOf(cfg->server.max_template_bytes));
  handler::ChannelTestHandler channelTest(store.get(), senders);
  engine::Resender resender(store.get(), &deliveries);
  handler::ResendHandler resend(&resender, store.get());
  handler::AdminKeyHandler adminKeys(store.get());
  handler::AuditHandler audit(store.get(), cfg->server.max_page_size);

  http::Engine engine;
  engine.Use(handler::RequestMetrics());
  engine.Use(http::Recovery());
  engine.GET(
      "/health", [](http::Context& c) { c.JSON(200, R"({"status":"ok"})"); }, http::Exec::kInline);
  if (cfg->server.console != 0) console::Register(engine);
  http::RouterGroup api = engine.Group("/api/v1");
  http::RouterGroup notifyGroup = api.Group("/notify");
  notifyGroup.Use(handler::SourceAuth(store.get(), cfg->server.accept_gitlab_token != 0));
  notifyGroup.POST("", [&notify](http::Context& c) { notify.Handle(c); });
  http::RouterGroup admin = api.Group("");
  admin.Use(handler::AdminAuth(cfg->server.admin_key, store.get()));
  handler::RegisterAdminRoutes(admin, sources, templates, channels, rules, logs);
  handler::RegisterOpsRoutes(engine, admin, ready, preview, channelTest);
  handler::RegisterOperatorRoutes(admin, resend, adminKeys, audit);
  handler::RegisterSilenceRoutes(admin, silences);
  if (cfg->metrics.enabled) {
    metrics::SetBuildInfo(cli::Build().version, cli::Build().commit);
    metrics::OnScrape([db = &store->DB()] {
      auto s = db->stats();
      metrics::SetDBPool(s.open - s.idle, s.idle, s.waits);
    });
    handler::RegisterMetrics(engine, cfg->metrics.path, cfg->metrics.admin_only,
                             cfg->server.admin_key);
  }

  http::ServerOptions opts;
  opts.port = static_cast<int>(cfg->server.port);
  opts.bind = cfg->server.bind;
  opts.worker_threads = RequestWorkers(*cfg);
  if (cfg->server.max_body_bytes > 0) {
    opts.max_body_bytes = static_cast<size_t>(cfg->server.max_body_bytes);
  }
  opts.header_timeout = Seconds(cfg->server.header_timeout_seconds);
  opts.idle_timeout = Seconds(cfg->server.idle_timeout_seconds);
  opts.body_timeout = Seconds(cfg->server.body_timeout_seconds);
  opts.write_timeout = Seconds(cfg->server.write_timeout_seconds);
  opts.max_connections = ConnectionCap(cfg->server.max_connections);
  opts.max_connections_per_ip = LimitOf(cfg->server.max_connections_per_ip);
  http::Server server(engine, opts);
  // Accepted notifications keep their deliveries and message-log rows across a clean stop:
  // deliveries finish within the same deadline as the requests in flight; with recorded
  // outcomes what does not finish stays pending for the next start.
  bool deliveriesDone = true;
  server.OnShutdown([&](auto deadline) {
    auto st = deliveries.Shutdown(deadline);
    deliveriesDone = st.has_value();
    return st;
  });

  logging::Info("server starting", {{"port", cfg->server.port}});
  if (auto listening = server.Listen(); !listening) {
    logging::Error("server error", {{"error", listening.error()}});
    logging::Flush();
    std::_Exit(1);
  }
  std::thread serving([&] {
    if (auto served = server.Serve(); !served) {
      logging::Error("server error", {{"error", served.error()}});
      logging::Flush();
      std::_Exit(1);
    }
  });
  systemd::NotifyReady();
  systemd::Watchdog watchdog;

  int sig = 0;
  sigwait(&signals, &sig);
  logging::Info("shutting down...");
  systemd::NotifyStopping();
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  auto stopped = server.Shutdown(deadline);
  if (!stopped) logging::Error("forced shutdown", {{"error", stopped.error()}});
  serving.join();
  logging::Info("server stopped");

  bool idle = deliveriesDone && probes.WaitIdle(std::chrono::steady_clock::now());
  if (logPurge) logPurge->Stop();
  if (keyPurge) keyPurge->Stop();
  if (cache) (void)cache->Close();
  (void)store->Close();
  // Work still running after the grace period (a hung webhook) is abandoned, not waited for.
  if (!idle) {
    logging::Flush();
    std::_Exit(0);
  }
  httpclient::ShutdownShared();
  dispatcher.Shutdown();
  logging::Flush();
  return 0;
}

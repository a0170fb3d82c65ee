// Client against real servers: the shared test Redis (database 6, flushed per test) and, for
// outages and authentication, private servers started and killed by the test itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "redis/redis.h"
#include "support/redis_server.h"
#include "support/test_servers.h"

namespace redis {
namespace {

using base::Ctx;

Options sharedOptions() {
  Options o;
  static_cast<Settings&>(o) = testsupport::TestRedis(6);
  return o;
}

class SharedRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = client_.Do(Ctx::Background(), {"FLUSHDB"});
    ASSERT_TRUE(r) << r.error().message;
  }
  Client client_{sharedOptions()};
};

TEST_F(SharedRedis, RepliesOfEveryKind) {
  Ctx ctx = Ctx::Background();
  std::string binary("a\0b\r\nc", 6);
  auto set = client_.Do(ctx, {"SET", "k", binary});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->kind, Reply::Kind::Status);
  EXPECT_EQ(set->str, "OK");

  auto get = client_.Do(ctx, {"GET", "k"});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->kind, Reply::Kind::String);
  EXPECT_EQ(get->str, binary);

  auto miss = client_.Do(ctx, {"GET", "missing"});
  ASSERT_TRUE(miss);
  EXPECT_TRUE(miss->is_nil());

  auto n = client_.Do(ctx, {"INCRBY", "n", "-5"});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, Reply::Kind::Integer);
  EXPECT_EQ(n->integer, -5);

  ASSERT_TRUE(client_.Do(ctx, {"RPUSH", "l", "x", "y"}));
  auto arr = client_.Do(ctx, {"LRANGE", "l", "0", "-1"});
  ASSERT_TRUE(arr);
  ASSERT_EQ(arr->kind, Reply::Kind::Array);
  ASSERT_EQ(arr->elements.size(), 2u);
  EXPECT_EQ(arr->elements[1].str, "y");
}

TEST_F(SharedRedis, ServerErrorKeepsConnectionUsable) {
  Ctx ctx = Ctx::Background();
  ASSERT_TRUE(client_.Do(ctx, {"SET", "k", "text"}));
  auto r = client_.Do(ctx, {"INCR", "k"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsInternal());
  EXPECT_TRUE(r.error().message.starts_with("ERR ")) << r.error().message;
  EXPECT_TRUE(client_.Ping(ctx));
}

TEST_F(SharedRedis, SelectsTheConfiguredDatabase) {
  Ctx ctx = Ctx::Background();
  ASSERT_TRUE(client_.Do(ctx, {"SET", "redis_it:db-probe", "1"}));
  Options o = sharedOptions();
  o.db = 7;
  Client other(o);
  auto r = other.Do(ctx, {"EXISTS", "redis_it:db-probe"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->integer, 0);
}

TEST_F(SharedRedis, ScriptFallsBackToFullTextOnNoscript) {
  Ctx ctx = Ctx::Background();
  Script s("return {KEYS[1], ARGV[1], ARGV[2]}");
  ASSERT_TRUE(client_.Do(ctx, {"SCRIPT", "FLUSH"}));
  std::vector<std::string_view> keys = {"key"};
  std::vector<std::string_view> args = {"a", "b"};
  for (int i = 0; i < 2; ++i) {  // first by text after NOSCRIPT, then by digest
    auto r = client_.Run(ctx, s, keys, args);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->elements.size(), 3u);
    EXPECT_EQ(r->elements[0].str, "key");
    EXPECT_EQ(r->elements[2].str, "b");
  }
  auto load = client_.Do(ctx, {"SCRIPT", "LOAD", s.source()});
  ASSERT_TRUE(load);
  EXPECT_EQ(load->str, s.sha1());

  auto bad = client_.Run(ctx, Script("return redis.call('NOSUCHCOMMAND')"), keys, args);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().IsInternal());
}

TEST_F(SharedRedis, ConcurrentUsersShareASmallPool) {
  Options o = sharedOptions();
  o.pool_size = 3;
  Client c(o);
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!c.Do(Ctx::Background(), {"INCR", "counter"})) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = client_.Do(Ctx::Background(), {"GET", "counter"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->str, "1600");
}

Options optionsFor(const testsupport::PrivateRedis& srv) {
  Options o;
  o.host = "127.0.0.1";
  o.port = srv.port();
  return o;
}

TEST(PrivateRedis, AuthenticatesWithThePassword) {
  testsupport::PrivateRedis srv({"--requirepass", "s3cret"});
  ASSERT_TRUE(srv.Start());
  Options o = optionsFor(srv);
  o.db = 2;

  Client anonymous(o);
  auto r = anonymous.Do(Ctx::Background(), {"SET", "k", "v"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("NOAUTH")) << r.error().message;

  o.password = "wrong";
  Client wrong(o);
  EXPECT_FALSE(wrong.Ping(Ctx::Background()));

  o.password = "s3cret";
  Client good(o);
  ASSERT_TRUE(good.Do(Ctx::Background(), {"SET", "k", "v"}));
}

// Leaves several idle connections in c's pool: commands sent at once each take their own.
void fillPool(Client& c, const Ctx& ctx) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) ts.emplace_back([&] { (void)c.Do(ctx, {"SET", "k", "v"}); });
  for (auto& t : ts) t.join();
}

// Connections the server closes while they rest in the pool (CLIENT KILL, an idle time-out)
// cost no command, whether they are picked up at once or after the rest that gets them checked.
TEST(PrivateRedis, ConnectionsClosedWhileIdleCostNoCommand) {
  testsupport::PrivateRedis srv;
  ASSERT_TRUE(srv.Start());
  Options o = optionsFor(srv);
  Client c(o);
  Client killer(o);
  Ctx ctx = Ctx::Background();
  for (int rest_ms : {0, 1100}) {
    SCOPED_TRACE("rest " + std::to_string(rest_ms) + " ms");
    fillPool(c, ctx);
    // Every connection but the killer's own.
    auto k = killer.Do(ctx, {"CLIENT", "KILL", "TYPE", "normal"});
    ASSERT_TRUE(k) << k.error().message;
    ASSERT_GE(k->integer, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(rest_ms));
    for (int i = 0; i < 6; ++i) {
      auto r = c.Do(ctx, {"INCR", "n"});
      ASSERT_TRUE(r) << "command " << i << ": " << r.error().message;
    }
  }
  // Each INCR ran exactly once.
  auto n = c.Do(ctx, {"GET", "n"});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(n->str, "12");
}

// Killed, restarted, frozen and thawed: commands fail within the time-outs while the server is
// away and succeed again, without a new client, as soon as it is back.
TEST(PrivateRedis, SurvivesOutagesWithoutHanging) {
  testsupport::PrivateRedis srv;
  ASSERT_TRUE(srv.Start());
  Options o = optionsFor(srv);
  Client c(o);
  Ctx ctx = Ctx::Background();
  // Several idle connections, which all go stale on the restart.
  fillPool(c, ctx);
  ASSERT_TRUE(c.Ping(ctx));

  // A quick restart: the idle connections are dead and must not be handed out.
  srv.Stop();
  ASSERT_TRUE(srv.Start());
  for (int i = 0; i < 5; ++i) {
    auto r = c.Do(ctx, {"SET", "k", "v"});
    ASSERT_TRUE(r) << "attempt " << i << ": " << r.error().message;
  }

  srv.Stop();
  for (int i = 0; i < 3; ++i) {
    auto r = c.Do(ctx, {"GET", "k"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsUnavailable()) << r.error().message;
  }
  ASSERT_TRUE(srv.Start());
  ASSERT_TRUE(c.Do(ctx, {"SET", "k", "again"}));

  srv.Freeze();
  for (int i = 0; i < 2; ++i) {
    auto r = c.Do(ctx, {"GET", "k"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "redis " + Addr(o) + ": i/o timeout");
  }
  srv.Thaw();
  auto r = c.Do(ctx, {"GET", "k"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->str, "again");
}

// Waits up to 30 s for pred.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 600; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// With reconnect a client whose server is away (also from the start) fails at once without
// touching the network, probes in the background and is used again once on_recovered agrees.
TEST(PrivateRedis, ReconnectingClientComesBackByItself) {
  testsupport::PrivateRedis srv;
  Options o = optionsFor(srv);
  o.reconnect = true;
  o.probe_min = std::chrono::milliseconds(20);
  o.probe_max = std::chrono::milliseconds(100);
  std::atomic<int> recovered{0}, lost{0}, refuse{1};
  o.on_recovered = [&](Client& c) -> Status {
    // The client's own commands go through while it is still away.
    if (auto r = c.Do(Ctx::Background(), {"SET", "recovered", "1"}); !r)
      return std::unexpected(r.error());
    if (refuse.fetch_sub(1) > 0) return base::Fail("not yet");
    ++recovered;
    return {};
  };
  o.on_lost = [&](const base::Error&) { ++lost; };
  Client c(o);
  Ctx ctx = Ctx::Background();

  ASSERT_FALSE(c.Ping(ctx));  // nobody listens yet
  EXPECT_TRUE(c.Away());
  auto r = c.Do(ctx, {"GET", "k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "redis: server away, reconnecting");
  EXPECT_TRUE(r.error().IsUnavailable());

  ASSERT_TRUE(srv.Start());
  ASSERT_TRUE(eventually([&] { return !c.Away(); }));
  // The first recovery was refused by on_recovered, the second let the client in.
  EXPECT_EQ(recovered.load(), 1);
  EXPECT_EQ(lost.load(), 1);
  ASSERT_TRUE(c.Do(ctx, {"SET", "k", "v"}));

  srv.Stop();
  EXPECT_FALSE(c.Do(ctx, {"GET", "k"}));
  EXPECT_TRUE(c.Away());
  ASSERT_TRUE(srv.Start());
  ASSERT_TRUE(eventually([&] { return !c.Away(); }));
  EXPECT_EQ(recovered.load(), 2);
  EXPECT_EQ(lost.load(), 2);
  auto got = c.Do(ctx, {"GET", "recovered"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->str, "1");
}

// One primary, one replica and three sentinels on loopback: the client finds the primary
// through the sentinels, never writes to the replica, and follows a failover by itself.
TEST(Sentinel, FollowsAFailover) {
  testsupport::PrivateRedis primary;
  ASSERT_TRUE(primary.Start());
  testsupport::PrivateRedis replica({"--replicaof", "127.0.0.1", std::to_string(primary.port())});
  ASSERT_TRUE(replica.Start());
  std::vector<std::unique_ptr<testsupport::PrivateRedis>> sentinels;
  Options o;
  o.master_name = "notify";
  o.reconnect = true;
  o.probe_min = std::chrono::milliseconds(50);
  o.probe_max = std::chrono::milliseconds(500);
  std::atomic<int> switched{0};
  o.on_switched = [&](const std::string&) { ++switched; };
  for (int i = 0; i < 3; ++i) {
    auto s = std::make_unique<testsupport::PrivateRedis>();
    s->RunAsSentinel("sentinel monitor notify 127.0.0.1 " + std::to_string(primary.port()) +
                     " 2\nsentinel down-after-milliseconds notify 1000\n"
                     "sentinel failover-timeout notify 5000\n");
    ASSERT_TRUE(s->Start());
    o.sentinels.push_back("127.0.0.1:" + std::to_string(s->port()));
    sentinels.push_back(std::move(s));
  }
  Ctx ctx = Ctx::Background();
  // A failover needs sentinels that know the replica and each other.
  Options plain;
  plain.host = "127.0.0.1";
  auto knows = [&](const char* what, size_t want) {
    for (auto& s : sentinels) {
      plain.port = s->port();
      Client sc(plain);
      auto r = sc.Do(ctx, {"SENTINEL", what, "notify"});
      if (!r || r->elements.size() < want) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually([&] { return knows("replicas", 1) && knows("sentinels", 2); }));

  Client c(o);
  ASSERT_TRUE(c.Do(ctx, {"SET", "k", "before"}));
  auto role = c.Do(ctx, {"ROLE"});
  ASSERT_TRUE(role);
  EXPECT_EQ(role->elements.at(0).str, "master");

  primary.Stop();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return c.Do(ctx, {"SET", "k", "after"}).has_value(); }));
  auto took = std::chrono::steady_clock::now() - start;
  std::printf(
      "writes resumed %lld ms after the primary was killed\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  plain.port = replica.port();
  Client direct(plain);
  auto now = direct.Do(ctx, {"GET", "k"});
  ASSERT_TRUE(now) << now.error().message;
  EXPECT_EQ(now->str, "after");  // written to the promoted replica
  EXPECT_TRUE(eventually([&] { return switched.load() >= 1; }));
}

}  // namespace
}  // namespace redis

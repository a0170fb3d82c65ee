// Client against real servers: the shared test Redis (database 6, flushed per test) and, for
// outages and authentication, private servers started and killed by the test itself.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace redis

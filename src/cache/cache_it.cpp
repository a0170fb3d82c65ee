// Cache against real Redis servers: the shared test server (database 5, flushed per test) and
// private servers that the tests start, stop and restart themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "json/json.h"
#include "redis/redis.h"
#include "support/redis_server.h"
#include "support/test_servers.h"

namespace cache {
namespace {

using base::Ctx;
using redis::Reply;
using std::chrono::milliseconds;

constexpr int64_t kTestDB = 5;

redis::Settings sharedSettings() { return testsupport::TestRedis(kTestDB); }

redis::Options rawClientOptions(const redis::Settings& s) {
  redis::Options r;
  static_cast<redis::Settings&>(r) = s;
  return r;
}

// A cache plus a plain client on the same database for looking behind its back.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewCache(sharedSettings());
    ASSERT_TRUE(c) << c.error().message;
    cache_ = std::move(*c);
    auto r = raw_.Do(ctx_, {"FLUSHDB"});
    ASSERT_TRUE(r) << r.error().message;
  }
  void TearDown() override {
    if (cache_) {
      EXPECT_TRUE(cache_->Close());
    }
  }

  Reply raw(std::initializer_list<std::string_view> args) {
    auto r = raw_.Do(ctx_, args);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Reply{};
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const Reply& k : raw({"KEYS", "*"}).elements) out.push_back(k.str);
    std::sort(out.begin(), out.end());
    return out;
  }

  Ctx ctx_ = Ctx::Background();
  std::unique_ptr<Cache> cache_;
  redis::Client raw_{rawClientOptions(sharedSettings())};
};

TEST_F(CacheTest, RuleEntryIsStoredAsWrittenAndExpires) {
  CachedRule cr{5, 7, "<b>{{.host}}</b> & co", R"([{"field":"level","operator":"eq"}])"};
  ASSERT_TRUE(cache_->SetRule(ctx_, 7, "deploy", cr));
  EXPECT_EQ(raw({"GET", "notify:rule:7:deploy"}).str,
            R"({"rule_id":5,"template_id":7,"content":"\u003cb\u003e{{.host}}\u003c/b\u003e )"
            R"(\u0026 co","conditions":"[{\"field\":\"level\",\"operator\":\"eq\"}]"})");
  int64_t ttl = raw({"TTL", "notify:rule:7:deploy"}).integer;
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);

  auto got = cache_->GetRule(ctx_, 7, "deploy");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, cr);

  CachedRule plain{6, 8, "x", ""};  // a rule without conditions: the empty text
  ASSERT_TRUE(cache_->SetRule(ctx_, 7, "deploy", plain));
  EXPECT_EQ(raw({"GET", "notify:rule:7:deploy"}).str,
            R"({"rule_id":6,"template_id":8,"content":"x","conditions":""})");

  ASSERT_TRUE(cache_->InvalidateRule(ctx_, 7, "deploy"));
  ASSERT_TRUE(cache_->InvalidateRule(ctx_, 7, "deploy"));  // already gone: no error
  EXPECT_TRUE(keys().empty());
}

TEST_F(CacheTest, ChannelListIsStoredAsWrittenAndEmptyListAsNull) {
  std::vector<CachedChannel> chs = {{3, "bark", R"({ "url": "https://bark/<key>" })"},
                                    {5, "email", std::nullopt}};
  ASSERT_TRUE(cache_->SetChannels(ctx_, 9, chs));
  EXPECT_EQ(raw({"GET", "notify:channels:9"}).str,
            R"([{"id":3,"type":"bark","config":{"url":"https://bark/\u003ckey\u003e"}},)"
            R"({"id":5,"type":"email","config":null}])");
  int64_t ttl = raw({"TTL", "notify:channels:9"}).integer;
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);
  auto got = cache_->GetChannels(ctx_, 9);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].config, R"({"url":"https://bark/\u003ckey\u003e"})");
  EXPECT_EQ((*got)[1], chs[1]);

  ASSERT_TRUE(cache_->SetChannels(ctx_, 10, {}));
  EXPECT_EQ(raw({"GET", "notify:channels:10"}).str, "null");
  auto empty = cache_->GetChannels(ctx_, 10);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(cache_->InvalidateChannels(ctx_, 9));
  EXPECT_EQ(keys(), std::vector<std::string>{"notify:channels:10"});
}

TEST_F(CacheTest, MissingAndDamagedEntriesAreErrors) {
  auto rule = cache_->GetRule(ctx_, 1, "nothing");
  ASSERT_FALSE(rule);
  EXPECT_EQ(rule.error().message, "redis: nil");
  EXPECT_TRUE(rule.error().IsNotFound());
  auto chs = cache_->GetChannels(ctx_, 1);
  ASSERT_FALSE(chs);
  EXPECT_EQ(chs.error().message, "redis: nil");

  raw({"SET", "notify:rule:1:broken", "{\"rule_id\":"});
  rule = cache_->GetRule(ctx_, 1, "broken");
  ASSERT_FALSE(rule);
  EXPECT_EQ(rule.error().message, json::Parse("{\"rule_id\":").error().message);

  raw({"SET", "notify:channels:1", R"({"id":1})"});
  chs = cache_->GetChannels(ctx_, 1);
  ASSERT_FALSE(chs);
  EXPECT_EQ(chs.error().message,
            "json: cannot unmarshal object into Go value of type []cache.CachedChannel");

  // A damaged entry is simply replaced by the next write.
  ASSERT_TRUE(cache_->SetRule(ctx_, 1, "broken", CachedRule{1, 2, "c", ""}));
  EXPECT_TRUE(cache_->GetRule(ctx_, 1, "broken"));
}

// The rule entry and its rule's channel list in one lookup: the channels come along exactly
// when GetChannels would find that rule's list, and are left to the caller whenever the entry
// does not lead to its rule (missing, damaged, or written with its members in another order).
TEST_F(CacheTest, RuleAndChannelsInOneLookup) {
  const std::string list = R"([{"id":3,"type":"bark","config":{"url":"u"}}])";
  struct Case {
    const char* name;
    const char* entry;     // nullptr: no rule entry
    const char* channels;  // nullptr: no list for rule 9
    const char* rule_error;
    bool channels_come_along;
    const char* channels_error;  // when they come along
  };
  const Case cases[] = {
      {"both", R"({"rule_id":9,"template_id":2,"content":"c","conditions":""})", list.c_str(),
       nullptr, true, nullptr},
      {"rule only", R"({"rule_id":9,"template_id":2,"content":"c","conditions":""})", nullptr,
       nullptr, true, "redis: nil"},
      {"damaged list", R"({"rule_id":9})", R"({"id":1})", nullptr, true,
       "json: cannot unmarshal object into Go value of type []cache.CachedChannel"},
      {"other member order", R"({"template_id":2,"rule_id":9})", list.c_str(), nullptr, false,
       nullptr},
      {"no entry", nullptr, list.c_str(), "redis: nil", false, nullptr},
      {"damaged entry", R"({"rule_id":9,)", list.c_str(), "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw({"FLUSHDB"});
    if (c.entry != nullptr) raw({"SET", "notify:rule:4:deploy", c.entry});
    if (c.channels != nullptr) raw({"SET", "notify:channels:9", c.channels});
    auto got = cache_->GetRuleAndChannels(ctx_, 4, "deploy");
    if (c.rule_error != nullptr) {
      ASSERT_FALSE(got.rule);
      if (*c.rule_error != '\0') {
        EXPECT_EQ(got.rule.error().message, c.rule_error);
      }
    } else {
      ASSERT_TRUE(got.rule) << got.rule.error().message;
      EXPECT_EQ(*got.rule, *cache_->GetRule(ctx_, 4, "deploy"));
    }
    ASSERT_EQ(got.channels.has_value(), c.channels_come_along);
    if (!c.channels_come_along) continue;
    auto alone = cache_->GetChannels(ctx_, 9);
    if (c.channels_error != nullptr) {
      ASSERT_FALSE(*got.channels);
      EXPECT_EQ(got.channels->error().message, c.channels_error);
      EXPECT_EQ(got.channels->error().IsNotFound(), alone.error().IsNotFound());
    } else {
      ASSERT_TRUE(*got.channels) << got.channels->error().message;
      EXPECT_EQ(**got.channels, *alone);
    }
  }
}

TEST_F(CacheTest, InvalidateBySourceWalksEveryPage) {
  // More keys than one SCAN page holds, so the cursor walk has to continue.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(cache_->SetRule(ctx_, 1, "e" + std::to_string(i), CachedRule{}));
  }
  ASSERT_TRUE(cache_->SetRule(ctx_, 12, "x", CachedRule{}));
  ASSERT_TRUE(cache_->SetRule(ctx_, 21, "x", CachedRule{}));
  ASSERT_TRUE(cache_->SetChannels(ctx_, 1, {{1, "bark", std::nullopt}}));

  ASSERT_TRUE(cache_->InvalidateBySource(ctx_, 1));
  EXPECT_EQ(keys(), (std::vector<std::string>{"notify:channels:1", "notify:rule:12:x",
                                              "notify:rule:21:x"}));
  ASSERT_TRUE(cache_->InvalidateBySource(ctx_, 99));  // nothing matches: no error
}

TEST_F(CacheTest, InvalidateByTemplateClearsEveryRuleEntryOnly) {
  ASSERT_TRUE(cache_->SetRule(ctx_, 1, "x", CachedRule{}));
  ASSERT_TRUE(cache_->SetRule(ctx_, 2, "y", CachedRule{}));
  ASSERT_TRUE(cache_->SetChannels(ctx_, 3, {}));
  ASSERT_TRUE(cache_->CheckRateLimit(ctx_, 4, 10));

  ASSERT_TRUE(cache_->InvalidateByTemplate(ctx_, 42));
  EXPECT_EQ(keys(), (std::vector<std::string>{"notify:channels:3", "ratelimit:4"}));
}

TEST_F(CacheTest, InvalidateAllChannelsClearsEveryChannelListOnly) {
  ASSERT_TRUE(cache_->SetRule(ctx_, 1, "x", CachedRule{}));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(cache_->SetChannels(ctx_, i, {}));
  ASSERT_TRUE(cache_->CheckRateLimit(ctx_, 4, 10));

  ASSERT_TRUE(cache_->InvalidateAllChannels(ctx_));
  EXPECT_EQ(keys(), (std::vector<std::string>{"notify:rule:1:x", "ratelimit:4"}));
}

TEST_F(CacheTest, CancelledContextSendsNothing) {
  Ctx ctx = Ctx::WithCancel();
  ctx.Cancel();
  auto st = cache_->SetRule(ctx, 1, "x", CachedRule{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "context canceled");
  auto rl = cache_->CheckRateLimit(ctx, 1, 5);
  ASSERT_FALSE(rl);
  EXPECT_EQ(rl.error().message, "rate limit check: context canceled");
  EXPECT_TRUE(keys().empty());
}

TEST_F(CacheTest, RateLimitSlidingWindow) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto r = cache_->CheckRateLimit(ctx_, 1, 3);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->allowed) << i;
    EXPECT_EQ(r->retry_after, 0);
  }
  auto refused = cache_->CheckRateLimit(ctx_, 1, 3);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->allowed);
  EXPECT_EQ(refused->retry_after, 1);

  // Only admissions are recorded, scored by their time in ms, each under a member of its own
  // that begins with that time.
  Reply set = raw({"ZRANGE", "ratelimit:1", "0", "-1", "WITHSCORES"});
  ASSERT_EQ(set.elements.size(), 6u);
  for (size_t i = 0; i < 6; i += 2) {
    EXPECT_TRUE(set.elements[i].str.starts_with(set.elements[i + 1].str + "-"))
        << set.elements[i].str;
  }
  int64_t ttl = raw({"PTTL", "ratelimit:1"}).integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 2000);

  auto other = cache_->CheckRateLimit(ctx_, 2, 3);  // another source has its own count
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->allowed);

  std::this_thread::sleep_until(start + milliseconds(1100));
  auto again = cache_->CheckRateLimit(ctx_, 1, 3);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->allowed);
}

// The check that brings the rule lookup along decides and records exactly as CheckRateLimit
// does (the two share the window), looks up only for an admitted request, and reports a
// script that fails as an error of both halves.
TEST_F(CacheTest, RateLimitCheckWithTheRuleLookup) {
  const std::string list = R"([{"id":3,"type":"bark","config":null}])";
  raw({"SET", "notify:rule:1:deploy", R"({"rule_id":9,"template_id":2,"content":"c"})"});
  raw({"SET", "notify:channels:9", list});

  // Limit 2: the plain check takes the first admission, the combined one the second.
  ASSERT_TRUE(cache_->CheckRateLimit(ctx_, 1, 2)->allowed);
  auto admitted = cache_->CheckRateLimitAndGetRule(ctx_, 1, 2, "deploy");
  ASSERT_TRUE(admitted.admission) << admitted.admission.error().message;
  EXPECT_TRUE(admitted.admission->allowed);
  EXPECT_EQ(admitted.admission->retry_after, 0);
  ASSERT_TRUE(admitted.lookup.rule) << admitted.lookup.rule.error().message;
  EXPECT_EQ(*admitted.lookup.rule, *cache_->GetRule(ctx_, 1, "deploy"));
  ASSERT_TRUE(admitted.lookup.channels && *admitted.lookup.channels);
  EXPECT_EQ(**admitted.lookup.channels, *cache_->GetChannels(ctx_, 9));
  EXPECT_EQ(raw({"ZCARD", "ratelimit:1"}).integer, 2);

  auto refused = cache_->CheckRateLimitAndGetRule(ctx_, 1, 2, "deploy");
  ASSERT_TRUE(refused.admission);
  EXPECT_FALSE(refused.admission->allowed);
  EXPECT_EQ(refused.admission->retry_after, 1);
  ASSERT_FALSE(refused.lookup.rule);
  EXPECT_TRUE(refused.lookup.rule.error().IsNotFound());
  EXPECT_FALSE(refused.lookup.channels);
  EXPECT_EQ(raw({"ZCARD", "ratelimit:1"}).integer, 2);  // a refusal is not recorded
  EXPECT_FALSE(cache_->CheckRateLimit(ctx_, 1, 2)->allowed);

  // An admitted request of an event without an entry: a miss, as GetRule reports it.
  auto miss = cache_->CheckRateLimitAndGetRule(ctx_, 2, 5, "other");
  ASSERT_TRUE(miss.admission && miss.admission->allowed);
  ASSERT_FALSE(miss.lookup.rule);
  EXPECT_EQ(miss.lookup.rule.error().message, "redis: nil");

  // A window key of the wrong type makes the script fail: no decision, no rule.
  raw({"SET", "ratelimit:3", "x"});
  auto failed = cache_->CheckRateLimitAndGetRule(ctx_, 3, 5, "deploy");
  ASSERT_FALSE(failed.admission);
  EXPECT_TRUE(failed.admission.error().message.starts_with("rate limit check: "))
      << failed.admission.error().message;
  ASSERT_FALSE(failed.lookup.rule);
  EXPECT_EQ(failed.lookup.rule.error().message, failed.admission.error().message);
}

// A burst from several threads lands largely within the same milliseconds; each admission
// still counts.
TEST_F(CacheTest, RateLimitCountsEveryRequestOfABurst) {
  std::atomic<int> allowed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 5; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = cache_->CheckRateLimit(ctx_, 9, 5);
        if (r && r->allowed) ++allowed;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(allowed.load(), 5);
  EXPECT_EQ(raw({"ZCARD", "ratelimit:9"}).integer, 5);
}

TEST_F(CacheTest, RateLimitOfZeroOrLessRefusesEverything) {
  for (int64_t limit : {0, -1}) {
    auto r = cache_->CheckRateLimit(ctx_, 1, limit);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->allowed);
    EXPECT_EQ(r->retry_after, 1);
  }
  EXPECT_TRUE(keys().empty());
}

TEST_F(CacheTest, RateLimitReloadsTheScriptAfterScriptFlush) {
  ASSERT_TRUE(cache_->CheckRateLimit(ctx_, 1, 100));
  raw({"SCRIPT", "FLUSH"});
  auto r = cache_->CheckRateLimit(ctx_, 1, 100);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->allowed);
}

TEST_F(CacheTest, RateLimitScriptFailureIsAnError) {
  // The key holding another type makes the script itself fail on the server.
  raw({"SET", "ratelimit:1", "text"});
  auto r = cache_->CheckRateLimit(ctx_, 1, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("rate limit check: ")) << r.error().message;
}

// --- private servers --------------------------------------------------------------------

redis::Settings privateSettings(const testsupport::PrivateRedis& srv, std::string password = "") {
  return testsupport::RedisAt("127.0.0.1", srv.port(), std::move(password), 3);
}

// Counts how often the server ran a command, from INFO commandstats.
int64_t calls(redis::Client& c, std::string_view command) {
  auto r = c.Do(Ctx::Background(), {"INFO", "commandstats"});
  if (!r) return -1;
  std::string needle = "cmdstat_" + std::string(command) + ":calls=";
  size_t at = r->str.find(needle);
  if (at == std::string::npos) return 0;
  return std::atoll(r->str.c_str() + at + needle.size());
}

TEST(CachePrivate, OneRoundTripPerRateLimitCheckOnceTheScriptIsKnown) {
  testsupport::PrivateRedis srv;
  ASSERT_TRUE(srv.Start());
  auto cache = NewCache(privateSettings(srv));
  ASSERT_TRUE(cache) << cache.error().message;
  redis::Client admin(rawClientOptions(privateSettings(srv)));
  ASSERT_TRUE(admin.Do(Ctx::Background(), {"CONFIG", "RESETSTAT"}));

  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*cache)->CheckRateLimit(Ctx::Background(), 1, 100));
  EXPECT_EQ(calls(admin, "evalsha"), 10);  // the first one answered NOSCRIPT
  EXPECT_EQ(calls(admin, "eval"), 1);
}

TEST(CachePrivate, PasswordAndDatabase) {
  testsupport::PrivateRedis srv({"--requirepass", "pw"});
  ASSERT_TRUE(srv.Start());
  auto bad = NewCache(privateSettings(srv, "wrong"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("redis ping: WRONGPASS")) << bad.error().message;

  auto cache = NewCache(privateSettings(srv, "pw"));
  ASSERT_TRUE(cache) << cache.error().message;
  ASSERT_TRUE((*cache)->SetChannels(Ctx::Background(), 1, {}));
  redis::Client db3(rawClientOptions(privateSettings(srv, "pw")));
  auto r = db3.Do(Ctx::Background(), {"EXISTS", "notify:channels:1"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->integer, 1);
}

TEST(CachePrivate, FailedDeletionsAreCountedAndTheWalkGoesOn) {
  testsupport::PrivateRedis srv;
  ASSERT_TRUE(srv.Start());
  auto cache = NewCache(privateSettings(srv));
  ASSERT_TRUE(cache) << cache.error().message;
  Ctx ctx = Ctx::Background();
  for (const char* e : {"a", "b", "c"}) ASSERT_TRUE((*cache)->SetRule(ctx, 1, e, CachedRule{}));

  redis::Client admin(rawClientOptions(privateSettings(srv)));
  ASSERT_TRUE(admin.Do(ctx, {"ACL", "SETUSER", "default", "-del"}));
  auto st = (*cache)->InvalidateBySource(ctx, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("invalidate by source 1: 3 deletions failed: NOPERM"))
      << st.error().message;
  st = (*cache)->InvalidateByTemplate(ctx, 8);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("invalidate by template 8: 3 deletions failed: "))
      << st.error().message;
  ASSERT_TRUE((*cache)->SetChannels(ctx, 5, {}));
  st = (*cache)->InvalidateAllChannels(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("invalidate channel lists: 1 deletions failed: "))
      << st.error().message;

  ASSERT_TRUE(admin.Do(ctx, {"ACL", "SETUSER", "default", "-scan"}));
  st = (*cache)->InvalidateBySource(ctx, 1);  // a failed SCAN ends the walk with its own error
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("NOPERM")) << st.error().message;
}

TEST(CachePrivate, UnreachableAtStartIsAPingError) {
  testsupport::PrivateRedis srv;  // never started
  auto cache = NewCache(privateSettings(srv));
  ASSERT_FALSE(cache);
  EXPECT_TRUE(cache.error().message.starts_with(
      "redis ping: dial tcp 127.0.0.1:" + std::to_string(srv.port()) + ": "))
      << cache.error().message;
}

// Redis stopped after start-up: every operation fails promptly; once it is back (same port)
// the same Cache works again.
TEST(CachePrivate, OutageAndRecovery) {
  testsupport::PrivateRedis srv;
  ASSERT_TRUE(srv.Start());
  auto made = NewCache(privateSettings(srv));
  ASSERT_TRUE(made) << made.error().message;
  Cache& cache = **made;
  Ctx ctx = Ctx::Background();
  ASSERT_TRUE(cache.SetRule(ctx, 1, "x", CachedRule{1, 2, "c", ""}));

  auto allDown = [&](const char* when) {
    auto get = cache.GetRule(ctx, 1, "x");
    ASSERT_FALSE(get) << when;
    EXPECT_TRUE(get.error().IsUnavailable()) << when;
    EXPECT_FALSE(cache.SetRule(ctx, 1, "x", CachedRule{})) << when;
    EXPECT_FALSE(cache.GetChannels(ctx, 1)) << when;
    EXPECT_FALSE(cache.InvalidateBySource(ctx, 1)) << when;
    auto rl = cache.CheckRateLimit(ctx, 1, 5);
    ASSERT_FALSE(rl) << when;
    EXPECT_TRUE(rl.error().message.starts_with("rate limit check: ")) << rl.error().message;
  };
  srv.Stop();
  allDown("stopped");
  ASSERT_TRUE(srv.Start());

  auto back = cache.GetRule(ctx, 1, "missing");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message, "redis: nil");  // reachable again, fresh database
  ASSERT_TRUE(cache.SetRule(ctx, 1, "x", CachedRule{1, 2, "c", ""}));
  auto rl = cache.CheckRateLimit(ctx, 1, 5);
  ASSERT_TRUE(rl) << rl.error().message;
  EXPECT_TRUE(rl->allowed);

  srv.Freeze();  // accepts connections but never answers: time-outs, not a hang
  allDown("frozen");
  srv.Thaw();
  EXPECT_TRUE(cache.GetRule(ctx, 1, "x"));
}

}  // namespace
}  // namespace cache

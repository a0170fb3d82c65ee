// Matcher and Router over the cache-then-database fallback, against the test MariaDB (a private
// database, notify_engine_it) and the test Redis (database 8): what each answers for every state
// the cache can be in (absent, empty, holding an entry, holding a damaged entry, down) and what
// it leaves in the cache afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/environment.h"
#include "support/redis_server.h"
#include "support/test_servers.h"

namespace engine {
namespace {

constexpr const char* kDatabase = "notify_engine_it";
constexpr int64_t kRedisDB = 8;
const base::Ctx kBg = base::Ctx::Background();

// What the cache holds for the key under test before the lookup.
enum class CacheState {
  kAbsent,   // the service runs without Redis
  kEmpty,    // no entry
  kEntry,    // an entry that differs from the database (so its use shows)
  kDamaged,  // a value that does not decode
  kDown,     // the Redis server is gone
};

const char* Name(CacheState s) {
  switch (s) {
    case CacheState::kAbsent:
      return "no cache";
    case CacheState::kEmpty:
      return "empty";
    case CacheState::kEntry:
      return "entry";
    case CacheState::kDamaged:
      return "damaged";
    case CacheState::kDown:
      return "down";
  }
  return "?";
}

class RoutingIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(testsupport::CreateSchemaDatabase(kDatabase));
  }

  void SetUp() override {
    auto s = store::NewStore(testsupport::TestDatabase(kDatabase));
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    auto c = cache::NewCache(testsupport::TestRedis(kRedisDB));
    ASSERT_TRUE(c) << c.error().message;
    cache_ = std::move(*c);
    redis::Options raw;
    static_cast<redis::Settings&>(raw) = testsupport::TestRedis(kRedisDB);
    raw_ = std::make_unique<redis::Client>(raw);
    ASSERT_TRUE(raw_->Do(kBg, {"FLUSHDB"}));
    // A cache whose server is stopped once the cache is connected.
    down_server_ = std::make_unique<testsupport::PrivateRedis>();
    ASSERT_TRUE(down_server_->Start());
    auto d = cache::NewCache(testsupport::RedisAt("127.0.0.1", down_server_->port()));
    ASSERT_TRUE(d) << d.error().message;
    down_ = std::move(*d);
    down_server_->Stop();
  }

  cache::Cache* CacheFor(CacheState s) {
    switch (s) {
      case CacheState::kAbsent:
        return nullptr;
      case CacheState::kDown:
        return down_.get();
      default:
        return cache_.get();
    }
  }

  int64_t NewSource(const std::string& name) {
    model::Source s{0, name, "", "json", "", 1, {}, {}};
    EXPECT_TRUE(store_->CreateSource(kBg, s));
    return s.ID;
  }
  model::Template NewTemplate(const std::string& name) {
    model::Template t{0, name, "Build {{.status}}", {}, {}};
    EXPECT_TRUE(store_->CreateTemplate(kBg, t));
    return t;
  }
  int64_t NewChannel(const std::string& name) {
    model::Channel c{0, name, "bark", R"({"url":"http://127.0.0.1:1"})", 1, {}, {}};
    EXPECT_TRUE(store_->CreateChannel(kBg, c));
    return c.ID;
  }

  std::unique_ptr<store::Store> store_;
  std::unique_ptr<cache::Cache> cache_;
  std::unique_ptr<redis::Client> raw_;  // looks behind the cache's back
  std::unique_ptr<testsupport::PrivateRedis> down_server_;
  std::unique_ptr<cache::Cache> down_;
};

TEST_F(RoutingIT, MatcherPrefersTheCacheAndFallsBackToTheDatabase) {
  // The rule in the database: enabled, disabled, or none at all; and whether its template
  // can still be read (a cache entry carries the template's text).
  enum class InDB { kEnabled, kDisabled, kNone, kTemplateGone };
  // The template text the matcher hands over with the rule: none, the cache entry's (only
  // with template_text on), or the database's, read together with the rule.
  enum class Text { kNone, kCached, kDB };
  struct Case {
    CacheState cache;
    InDB db;
    bool want_db_rule;      // the database's rule (else: the cached one, or an error)
    bool want_cached_rule;  // the cache's entry, served without reading the database
    bool want_entry_after;  // the cache then holds the database's rule and template
    Text want_text;
  };
  using C = CacheState;
  const Case cases[] = {
      {C::kAbsent, InDB::kEnabled, true, false, false, Text::kDB},
      {C::kEmpty, InDB::kEnabled, true, false, true, Text::kDB},
      {C::kEntry, InDB::kEnabled, false, true, false, Text::kCached},
      {C::kEntry, InDB::kNone, false, true, false, Text::kCached},  // served until the entry goes
      {C::kDamaged, InDB::kEnabled, true, false, true, Text::kDB},
      {C::kDown, InDB::kEnabled, true, false, false, Text::kDB},  // read for the failed refill
      {C::kEmpty, InDB::kDisabled, false, false, false, Text::kNone},
      {C::kEmpty, InDB::kNone, false, false, false, Text::kNone},
      {C::kDown, InDB::kNone, false, false, false, Text::kNone},
      {C::kEmpty, InDB::kTemplateGone, true, false, false, Text::kNone},
  };
  int n = 0;
  for (bool template_text : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = "m" + std::to_string(++n);
      SCOPED_TRACE(name + " cache " + Name(c.cache) + (template_text ? ", template text" : ""));
      const int64_t source = NewSource(name);
      model::Template tmpl = NewTemplate(name);
      model::Rule rule{0,
                       source,
                       "push",
                       tmpl.ID,
                       R"([{"field":"a","op":"eq","value":"1"}])",
                       c.db == InDB::kDisabled ? 0 : 1,
                       {},
                       {}};
      if (c.db != InDB::kNone) {
        ASSERT_TRUE(store_->CreateRule(kBg, rule, std::nullopt));
      }
      if (c.db == InDB::kTemplateGone) {
        ASSERT_TRUE(store_->DeleteTemplate(kBg, tmpl.ID));
      }
      const cache::CachedRule stale{rule.ID + 1000, tmpl.ID + 1000, "cached text", ""};
      const std::string key = "notify:rule:" + std::to_string(source) + ":push";
      if (c.cache == C::kEntry) {
        ASSERT_TRUE(cache_->SetRule(kBg, source, "push", stale));
      } else if (c.cache == C::kDamaged) {
        ASSERT_TRUE(raw_->Do(kBg, {"SET", key, "{not json"}));
      }

      Matcher matcher(store_.get(), CacheFor(c.cache), template_text);
      auto matched = matcher.Match(kBg, source, "push");
      auto got = matched ? base::Result<model::Rule>(matched->rule)
                         : base::Result<model::Rule>(std::unexpected(matched.error()));
      if (matched) {
        // Text read with the rule is always handed over; cached text only when trusted.
        const Text want = template_text || c.want_text != Text::kCached ? c.want_text : Text::kNone;
        if (want == Text::kNone) {
          EXPECT_FALSE(matched->template_text) << *matched->template_text;
        } else {
          EXPECT_EQ(matched->template_text, want == Text::kCached ? "cached text" : tmpl.Content);
        }
      }

      if (c.want_db_rule) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->ID, rule.ID);
        EXPECT_EQ(got->TemplateID, tmpl.ID);
        EXPECT_EQ(got->Conditions, rule.Conditions);
      } else if (c.want_cached_rule) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->ID, stale.rule_id);
        EXPECT_EQ(got->TemplateID, stale.template_id);
        EXPECT_EQ(got->SourceID, source);
        EXPECT_EQ(got->Event, "push");
        EXPECT_FALSE(got->Conditions);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message,
                  "match rule: get rule by source+event: sql: no rows in result set");
        EXPECT_TRUE(got.error().IsNotFound());
      }

      auto entry = cache_->GetRule(kBg, source, "push");
      if (c.want_entry_after) {
        ASSERT_TRUE(entry) << entry.error().message;
        EXPECT_EQ(*entry, (cache::CachedRule{rule.ID, tmpl.ID, tmpl.Content, *rule.Conditions}));
      } else if (c.cache == C::kEntry) {
        ASSERT_TRUE(entry) << entry.error().message;
        EXPECT_EQ(*entry, stale);
      } else if (c.cache != C::kDamaged) {
        EXPECT_FALSE(entry) << "an entry was written";
      }
    }
  }
}

TEST_F(RoutingIT, RouterPrefersTheCacheAndFallsBackToTheDatabase) {
  struct Case {
    CacheState cache;
    bool want_db_list;      // the database's channels (else: the cached list)
    bool want_entry_after;  // the cache then holds the database's list
  };
  using C = CacheState;
  const Case cases[] = {
      {C::kAbsent, true, false}, {C::kEmpty, true, true}, {C::kEntry, false, false},
      {C::kDamaged, true, true}, {C::kDown, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "r" + std::to_string(++n);
    SCOPED_TRACE(name + " cache " + Name(c.cache));
    const int64_t source = NewSource(name);
    model::Template tmpl = NewTemplate(name);
    // Linked: a and b; c linked with its link switched off; d linked and then deleted.
    const int64_t a = NewChannel(name + "-a"), b = NewChannel(name + "-b");
    const int64_t off = NewChannel(name + "-off"), gone = NewChannel(name + "-gone");
    model::Rule rule{0, source, "push", tmpl.ID, std::nullopt, 1, {}, {}};
    ASSERT_TRUE(store_->CreateRule(kBg, rule, std::vector<int64_t>{a, b, off, gone}));
    ASSERT_TRUE(store_->SetRuleChannelEnabled(kBg, rule.ID, off, false));
    ASSERT_TRUE(store_->DeleteChannel(kBg, gone));

    const std::vector<cache::CachedChannel> stale = {{a, "wecom", R"({"webhook_url":"x"})"}};
    const std::string key = "notify:channels:" + std::to_string(rule.ID);
    if (c.cache == C::kEntry) {
      ASSERT_TRUE(cache_->SetChannels(kBg, rule.ID, stale));
    } else if (c.cache == C::kDamaged) {
      ASSERT_TRUE(raw_->Do(kBg, {"SET", key, "[{"}));
    }

    Router router(store_.get(), CacheFor(c.cache));
    auto got = router.Channels(kBg, rule.ID);
    ASSERT_TRUE(got) << got.error().message;

    std::vector<int64_t> ids;
    for (const cache::CachedChannel& ch : *got) ids.push_back(ch.id);
    std::sort(ids.begin(), ids.end());  // links come in no particular order
    if (c.want_db_list) {
      EXPECT_EQ(ids, (std::vector<int64_t>{a, b}));
      for (const cache::CachedChannel& ch : *got) {
        EXPECT_EQ(ch.type, "bark");
        EXPECT_EQ(ch.config, R"({"url":"http://127.0.0.1:1"})");
      }
    } else {
      EXPECT_EQ(*got, stale);
    }

    auto entry = cache_->GetChannels(kBg, rule.ID);
    if (c.want_entry_after) {
      ASSERT_TRUE(entry) << entry.error().message;
      EXPECT_EQ(*entry, *got);
    } else if (c.cache == C::kEntry) {
      ASSERT_TRUE(entry) << entry.error().message;
      EXPECT_EQ(*entry, stale);
    } else {
      EXPECT_FALSE(entry) << "a list was written";
    }
  }

  // A rule without links gets an empty list, cached too (as null), so the next lookup does
  // not read the database again.
  const int64_t source = NewSource("r-none");
  model::Template tmpl = NewTemplate("r-none");
  model::Rule rule{0, source, "push", tmpl.ID, std::nullopt, 1, {}, {}};
  ASSERT_TRUE(store_->CreateRule(kBg, rule, std::nullopt));
  Router router(store_.get(), cache_.get());
  auto none = router.Channels(kBg, rule.ID);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  auto stored = raw_->Do(kBg, {"GET", "notify:channels:" + std::to_string(rule.ID)});
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->str, "null");
}

}  // namespace
}  // namespace engine

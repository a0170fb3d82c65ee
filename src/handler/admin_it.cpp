// The middleware and administration routes mounted in-process against the test MariaDB (a
// private database, notify_handler_it) and the test Redis (database 9): what the black-box
// suites cannot reach, a cache that fails while the service runs.
#include <gtest/gtest.h>

#include <memory>

#include "handler/handler.h"
#include "support/test_servers.h"

namespace handler {
namespace {

constexpr const char* kDatabase = "notify_handler_it";
constexpr const char* kAdminKey = "it-admin-key";
const base::Ctx kBg = base::Ctx::Background();

class AdminIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(testsupport::CreateSchemaDatabase(kDatabase));
  }

  void SetUp() override {
    auto s = store::NewStore(testsupport::TestDatabase(kDatabase));
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    auto c = cache::NewCache(testsupport::TestRedis(9));
    ASSERT_TRUE(c) << c.error().message;
    cache_ = std::move(*c);
    sources_ = std::make_unique<SourceHandler>(store_.get(), cache_.get());
    templates_ = std::make_unique<TemplateHandler>(store_.get(), cache_.get());
    channels_ = std::make_unique<ChannelHandler>(store_.get(), cache_.get());
    rules_ = std::make_unique<RuleHandler>(store_.get(), cache_.get());
    logs_ = std::make_unique<MessageLogHandler>(store_.get());

    engine_.Use(http::Recovery());
    http::RouterGroup api = engine_.Group("/api/v1");
    http::RouterGroup notify = api.Group("/notify");
    notify.Use(SourceAuth(store_.get()));
    notify.Use(RateLimit(cache_.get(), 0));
    notify.POST("", [](http::Context& c) {
      auto src = c.Get<model::Source>(kSourceKey);
      c.JSON(200, "{\"source\":\"" + (src ? src->Name : std::string()) + "\"}");
    });
    http::RouterGroup admin = api.Group("");
    admin.Use(AdminAuth(kAdminKey));
    RegisterAdminRoutes(admin, *sources_, *templates_, *channels_, *rules_, *logs_);
    ASSERT_TRUE(engine_.Err());
    for (const char* t : {"source", "template", "channel", "rule", "rule_channel"}) {
      ASSERT_TRUE(store_->DB().Exec(kBg, std::string("DELETE FROM ") + t));
    }
  }

  http::Response Do(std::string method, std::string target, std::string body = "",
                    std::string key = kAdminKey) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.headers.emplace_back("Authorization", "Bearer " + key);
    return engine_.ServeHTTP(std::move(r));
  }

  std::unique_ptr<store::Store> store_;
  std::unique_ptr<cache::Cache> cache_;
  std::unique_ptr<SourceHandler> sources_;
  std::unique_ptr<TemplateHandler> templates_;
  std::unique_ptr<ChannelHandler> channels_;
  std::unique_ptr<RuleHandler> rules_;
  std::unique_ptr<MessageLogHandler> logs_;
  http::Engine engine_;
};

TEST_F(AdminIT, AFailingCacheNeitherRefusesNotificationsNorFailsUpdates) {
  model::Source src;
  src.Name = "ci";
  src.ParseMode = "json";
  src.Status = 1;
  ASSERT_TRUE(store_->CreateSource(kBg, src));
  const std::string key = src.APIKey;

  // With the limiter answering, a limit of 0 refuses; SourceAuth attached the source.
  http::Response r = Do("POST", "/api/v1/notify", "{}", key);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body,
            R"({"error":"rate_limit_exceeded","message":"too many requests","retry_after":1})");

  ASSERT_TRUE(Do("POST", "/api/v1/templates", R"({"name":"t","content":"c"})").status == 201);
  ASSERT_TRUE(Do("POST", "/api/v1/rules", R"({"source_name":"ci","event":"e","template_name":"t"})")
                  .status == 201);
  auto rules = store_->ListRules(kBg);
  ASSERT_TRUE(rules && rules->size() == 1);
  auto tmpl = store_->GetTemplateByName(kBg, "t");
  ASSERT_TRUE(tmpl);

  // Once Redis cannot be reached, the limiter admits and invalidations fail unseen.
  ASSERT_TRUE(cache_->Close());
  r = Do("POST", "/api/v1/notify", "{}", key);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"source":"ci"})");
  for (auto [target, body] :
       {std::pair{"/api/v1/sources/" + std::to_string(src.ID), R"({"name":"ci","status":1})"},
        std::pair{"/api/v1/templates/" + std::to_string(tmpl->ID), R"({"name":"t","content":"d"})"},
        std::pair{"/api/v1/rules/" + std::to_string(rules->front().ID),
                  R"({"source_name":"ci","event":"e","template_name":"t","enabled":1})"}}) {
    http::Response u = Do("PUT", target, body);
    EXPECT_EQ(u.status, 200) << target << u.body;
    EXPECT_EQ(u.body, R"({"ok":true})") << target;
  }
  auto t2 = store_->GetTemplate(kBg, tmpl->ID);
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->Content, "d");
}

}  // namespace
}  // namespace handler

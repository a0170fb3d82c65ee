// Routing, chains and the router's own answers, served in-process through Engine::ServeHTTP.
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/http.h"

namespace http {
namespace {

Response Do(Engine& e, std::string method, std::string target, Headers headers = {},
            std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return e.ServeHTTP(std::move(r));
}

HandlerFunc Reply(std::string text) {
  return [text](Context& c) { c.JSON(200, "\"" + text + "\""); };
}

// A route table shaped like the service's: engine-wide recovery, an api group without
// middleware of its own, a notify group and an admin group each with its own guard.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e.Use(Recovery());
    e.Use([this](Context& c) {
      trace += "engine,";
      c.Next();
    });
    e.GET("/health", Reply("health"));
    RouterGroup api = e.Group("/api/v1");
    RouterGroup notify = api.Group("/notify");
    notify.Use([this](Context& c) {
      trace += "source-auth,";
      if (c.Header("Authorization").empty()) {
        c.AbortWithJSON(401, R"({"error":"missing api key"})");
        return;
      }
      c.Set("source", std::make_shared<std::string>("ci"));
    });
    notify.POST("", [this](Context& c) {
      trace += "notify,";
      auto src = c.Get<std::string>("source");
      c.JSON(200, "\"" + (src ? *src : std::string("none")) + "\"");
    });
    RouterGroup admin = api.Group("");
    admin.Use([this](Context& c) {
      trace += "admin-auth,";
      if (c.Header("authorization") != "Bearer root") {
        c.AbortWithJSON(401, R"({"error":"unauthorized"})");
      }
    });
    admin.GET("/sources", Reply("list"));
    admin.GET("/sources/:id", [](Context& c) { c.JSON(200, "\"get " + c.Param("id") + "\""); });
    admin.GET("/sources/new", Reply("static"));
    admin.PATCH("/rules/:id/channels/:channel_id/enable", [](Context& c) {
      c.JSON(200, "\"" + c.Param("id") + "/" + c.Param("channel_id") + "\"");
    });
    admin.GET("/dir/", Reply("dir"));
    admin.GET("/a/:x/c", Reply("param-c"));
    admin.GET("/a/b/d", Reply("static-d"));
    ASSERT_TRUE(e.Err());
  }

  Engine e;
  std::string trace;
};

const Headers kAdmin = {{"Authorization", "Bearer root"}};

TEST_F(RouterTest, UnknownPathOrMethodIs404PlainText) {
  for (auto [method, target] : {std::pair{"GET", "/nope"},
                                {"PUT", "/health"},
                                {"GET", "/api/v1/notify"},
                                {"HEAD", "/health"},
                                {"DELETE", "/api/v1/sources/1"},
                                {"GET", "/api/v1/sources/1/x"}}) {
    trace.clear();
    Response r = Do(e, method, target, kAdmin);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_EQ(trace, "engine,") << "only engine middleware runs for a miss";
  }
}

TEST_F(RouterTest, TrailingSlashRedirects) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/health/", 301, "/health"},
      {"POST", "/api/v1/notify/", 307, "/api/v1/notify"},
      {"GET", "/api/v1/sources/7/?page=2&x=%41", 301, "/api/v1/sources/7?page=2&x=%41"},
      {"PATCH", "/api/v1/rules/1/channels/2/enable/", 307, "/api/v1/rules/1/channels/2/enable"},
      {"GET", "/api/v1/dir", 301, "/api/v1/dir/"},
      {"GET", "/api/v1/sources/a%20b/", 301, "/api/v1/sources/a%20b"},
  };
  for (const auto& c : cases) {
    trace.clear();
    Response r = Do(e, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    EXPECT_EQ(trace, "") << "no middleware runs for a redirect";
  }
  Response get = Do(e, "GET", "/health/");
  EXPECT_EQ(get.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/health\">Moved Permanently</a>.\n\n");
  Response post = Do(e, "POST", "/api/v1/notify/");
  EXPECT_EQ(post.Header("Content-Type"), "");
  for (const auto& h : post.headers) EXPECT_NE(h.first, "Content-Type") << "empty header line";
  EXPECT_EQ(post.body, "");

  // Another method's route does not count, and "/" is never redirected.
  EXPECT_EQ(Do(e, "PUT", "/health/").status, 404);
  EXPECT_EQ(Do(e, "GET", "/").status, 404);
  // Behind a proxy the prefix it forwards is put in front.
  Response fwd = Do(e, "GET", "/health/", {{"X-Forwarded-Prefix", "/notify<x>/"}});
  EXPECT_EQ(fwd.Header("Location"), "/notifyx/health");
}

TEST_F(RouterTest, PathParameters) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/api/v1/sources/42", "\"get 42\""},
      {"GET", "/api/v1/sources/a%20b", "\"get a b\""},  // parameters are decoded
      {"GET", "/api/v1/sources/new", "\"static\""},     // a static segment wins
      {"GET", "/api/v1/sources", "\"list\""},
      {"PATCH", "/api/v1/rules/-3/channels/x/enable", "\"-3/x\""},
      {"GET", "/api/v1/a/b/c", "\"param-c\""},  // static "b" leads nowhere: back to ":x"
      {"GET", "/api/v1/a/b/d", "\"static-d\""},
  };
  for (const auto& c : cases) {
    Response r = Do(e, c.method, c.target, kAdmin);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(Do(e, "GET", "/api/v1/sources/%2F", kAdmin).status, 404);  // "/" is not a segment
}

TEST_F(RouterTest, GroupMiddlewareRunsOnlyForItsRoutesAndAborts) {
  Response r = Do(e, "POST", "/api/v1/notify", {{"Authorization", "Bearer k"}});
  EXPECT_EQ(r.body, "\"ci\"");
  EXPECT_EQ(trace, "engine,source-auth,notify,");

  trace.clear();
  r = Do(e, "POST", "/api/v1/notify");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"missing api key"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(trace, "engine,source-auth,") << "an aborted chain stops";

  trace.clear();
  r = Do(e, "GET", "/api/v1/sources", {{"Authorization", "Bearer k"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(trace, "engine,admin-auth,");

  trace.clear();
  EXPECT_EQ(Do(e, "GET", "/health").status, 200);
  EXPECT_EQ(trace, "engine,");
}

TEST(Router, MiddlewareAddedAfterARouteDoesNotApplyToIt) {
  Engine e;
  RouterGroup g = e.Group("/g");
  g.GET("/before", Reply("before"));
  g.Use([](Context& c) { c.AbortWithJSON(403, "{}"); });
  g.GET("/after", Reply("after"));
  EXPECT_EQ(Do(e, "GET", "/g/before").status, 200);
  EXPECT_EQ(Do(e, "GET", "/g/after").status, 403);
}

TEST(Router, RegistrationErrorsAreReported) {
  {
    Engine e;
    e.GET("/a/:id", Reply("x"));
    e.GET("/a/:name/b", Reply("y"));
    ASSERT_FALSE(e.Err());
    EXPECT_EQ(e.Err().error().message,
              "route GET /a/:name/b: ':name' conflicts with existing wildcard ':id'");
  }
  {
    Engine e;
    e.POST("/x", Reply("x"));
    e.POST("/x/", Reply("x/"));  // distinct routes
    ASSERT_TRUE(e.Err());
    e.POST("/x", Reply("again"));
    EXPECT_FALSE(e.Err());
  }
}

TEST(Recovery, CrashAnswers500EmptyAndKeepsWhatWasWritten) {
  Engine e;
  e.Use(Recovery());
  e.GET("/throw", [](Context&) { throw std::runtime_error("boom"); });
  e.GET("/int", [](Context&) { throw 7; });
  e.GET("/late", [](Context& c) {
    c.JSON(201, "{}");
    throw std::logic_error("after the answer");
  });
  e.GET("/abort", [](Context&) { throw AbortHandler(); });
  for (const char* p : {"/throw", "/int"}) {
    Response r = Do(e, "GET", p);
    EXPECT_EQ(r.status, 500) << p;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Content-Type"), "");
    EXPECT_FALSE(r.drop_connection);
  }
  Response late = Do(e, "GET", "/late");
  EXPECT_EQ(late.status, 201);
  EXPECT_EQ(late.body, "{}");
  EXPECT_TRUE(Do(e, "GET", "/abort").drop_connection);
}

TEST(Recovery, WithoutItACrashDropsTheConnection) {
  Engine e;
  e.GET("/throw", [](Context&) { throw std::runtime_error("boom"); });
  Response r = Do(e, "GET", "/throw");
  EXPECT_TRUE(r.drop_connection);
}

TEST(Context, RequestAccessorsValuesAndWrites) {
  Engine e;
  e.POST("/c/:id", [](Context& c) {
    EXPECT_EQ(c.Method(), "POST");
    EXPECT_EQ(c.Path(), "/c/9");
    EXPECT_EQ(c.FullPath(), "/c/:id");
    EXPECT_EQ(c.Param("id"), "9");
    EXPECT_EQ(c.Param("nope"), "");
    EXPECT_EQ(c.Header("x-multi"), "first");
    EXPECT_EQ(c.Header("X-Absent"), "");
    EXPECT_EQ(c.Body(), "payload");
    EXPECT_EQ(c.Query("q"), "a b");
    EXPECT_EQ(c.Query("empty"), "");
    EXPECT_EQ(c.Query("absent"), std::nullopt);
    EXPECT_EQ(c.QueryAll().at("q").size(), 2u);
    EXPECT_FALSE(c.Ctx().Cancelled());

    c.Set("n", std::make_shared<int>(5));
    EXPECT_EQ(*c.Get<int>("n"), 5);
    EXPECT_EQ(c.Get<long>("n"), nullptr) << "another type is not handed out";
    EXPECT_EQ(c.Get<int>("absent"), nullptr);
    c.Set<const int>("n", std::make_shared<const int>(6));
    EXPECT_EQ(*c.Get<const int>("n"), 6);

    c.SetHeader("X-Trace", "1");
    c.Status(202);
    c.JSON(201, "[1]");
    c.Data(500, "text/plain", "[2]");  // later writes only add to the body
    c.SetHeader("X-Late", "ignored");
  });
  Response r = Do(e, "POST", "/c/9?q=a+b&q=c&empty=", {{"X-Multi", "first"}, {"x-multi", "second"}},
                  "payload");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "[1][2]");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("X-Trace"), "1");
  EXPECT_EQ(r.Header("X-Late"), "");
}

TEST(Context, CtxIsCancelledOnceTheChainEnds) {
  Engine e;
  base::Ctx kept = base::Ctx::Background();
  e.GET("/", [&](Context& c) { kept = c.Ctx(); });
  Do(e, "GET", "/");
  EXPECT_TRUE(kept.Cancelled());
}

TEST(Context, NothingWrittenAnswersStatusWithEmptyBody) {
  Engine e;
  e.GET("/", [](Context& c) { c.Status(204); });
  e.GET("/x", [](Context&) {});
  EXPECT_EQ(Do(e, "GET", "/").status, 204);
  Response r = Do(e, "GET", "/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST(Router, BadTargetIs400) {
  Engine e;
  e.GET("/a", Reply("a"));
  for (const char* t : {"/a%zz", "a", "/%"}) {
    Response r = Do(e, "GET", t);
    EXPECT_EQ(r.status, 400) << t;
    EXPECT_EQ(r.body, "400 Bad Request");
  }
}

}  // namespace
}  // namespace http

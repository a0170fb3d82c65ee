// Middleware and answer helpers that need no servers, served through Engine::ServeHTTP.
#include <gtest/gtest.h>

#include "handler/handler.h"
#include "handler/internal.h"

namespace handler {
namespace {

http::Response Do(http::Engine& e, std::string target, std::string authorization) {
  http::Request r;
  r.method = "GET";
  r.target = std::move(target);
  if (!authorization.empty()) r.headers.emplace_back("Authorization", std::move(authorization));
  return e.ServeHTTP(std::move(r));
}

void Mount(http::Engine& e, http::HandlerFunc guard) {
  e.Use(http::Recovery());
  http::RouterGroup g = e.Group("/api/v1");
  g.Use(std::move(guard));
  g.GET("/x", [](http::Context& c) { c.JSON(200, R"({"ok":true})"); });
  ASSERT_TRUE(e.Err());
}

TEST(AdminAuth, AdmitsOnlyTheExactKeyUnderTheBearerScheme) {
  http::Engine e;
  Mount(e, AdminAuth("s3cret-Key"));
  struct Case {
    const char* header;
    bool admitted;
  } cases[] = {
      {"Bearer s3cret-Key", true},
      {"bearer s3cret-Key", true},
      {"BEARER s3cret-Key", true},
      {"Bearer s3cret-key", false},
      {"Bearer s3cret-Ke", false},
      {"Bearer s3cret-Keyy", false},
      {"Bearer  s3cret-Key", false},
      {"Bearer s3cret-Key ", false},
      {"Basic s3cret-Key", false},
      {"s3cret-Key", false},
      {"Bearer\ts3cret-Key", false},
      {"Bearer ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    http::Response r = Do(e, "/api/v1/x", c.header);
    if (c.admitted) {
      EXPECT_EQ(r.status, 200) << c.header;
      EXPECT_EQ(r.body, R"({"ok":true})") << c.header;
    } else {
      EXPECT_EQ(r.status, 401) << c.header;
      EXPECT_EQ(r.body, R"({"error":"unauthorized"})") << c.header;
      EXPECT_EQ(r.Header("Content-Type"), http::kContentTypeJSON);
    }
  }
}

TEST(AdminAuth, EmptyConfiguredKeyRefusesEverything) {
  http::Engine e;
  Mount(e, AdminAuth(""));
  for (const char* h : {"", "Bearer ", "Bearer", "Bearer x", "Basic "}) {
    http::Response r = Do(e, "/api/v1/x", h);
    EXPECT_EQ(r.status, 401) << h;
    EXPECT_EQ(r.body, R"({"error":"unauthorized"})") << h;
  }
}

// Without a usable token the source lookup never runs, so no store is needed here: a request
// that reached the store would crash on the null pointer.
TEST(SourceAuth, NoUsableTokenIsMissingKeyWithoutTouchingTheStore) {
  http::Engine e;
  Mount(e, SourceAuth(nullptr));
  for (const char* h : {"", "Bearer", "Bearer ", "Basic abc", "Bearer\tabc", "Token abc"}) {
    http::Response r = Do(e, "/api/v1/x", h);
    EXPECT_EQ(r.status, 401) << h;
    EXPECT_EQ(r.body, R"({"error":"missing api key"})") << h;
  }
}

TEST(RateLimit, WithoutCacheOrSourceTheRequestPasses) {
  http::Engine e;
  Mount(e, RateLimit(nullptr, 0));
  http::Response r = Do(e, "/api/v1/x", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
}

TEST(Answers, ErrorBodiesEscapeLikeEveryOtherAnswer) {
  EXPECT_EQ(errorBody("source not found"), R"({"error":"source not found"})");
  EXPECT_EQ(errorBody("a<b>&\"c\"\n\u2028"), R"({"error":"a\u003cb\u003e\u0026\"c\"\n\u2028"})");
}

}  // namespace
}  // namespace handler

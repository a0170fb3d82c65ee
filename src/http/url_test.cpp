#include <gtest/gtest.h>

#include "http/internal.h"

namespace http::detail {
namespace {

TEST(Url, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"/abc/", "/abc"},
      {"a//b", "a/b"},
      {"//a///b//", "/a/b"},
      {"/./a/.", "/a"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../x/..", "../.."},
      {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Url, JoinPathsKeepsTrailingSlashOfRelativePart) {
  EXPECT_EQ(JoinPaths("/api/v1", ""), "/api/v1");
  EXPECT_EQ(JoinPaths("/api/v1", "/notify"), "/api/v1/notify");
  EXPECT_EQ(JoinPaths("/api/v1/", "x/"), "/api/v1/x/");
  EXPECT_EQ(JoinPaths("/", "/health"), "/health");
  EXPECT_EQ(JoinPaths("/a", "../b"), "/b");
}

TEST(Url, ParseTarget) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/a/b?x=1&y", true, "/a/b", "x=1&y"},
      {"/a%20b/%2F?q=%zz", true, "/a b//", "q=%zz"},  // the query is decoded later, per pair
      {"/a+b", true, "/a+b", ""},
      {"*", true, "*", ""},
      {"http://example.com/p/q?z", true, "/p/q", "z"},
      {"http://example.com", true, "", ""},
      {"/bad%zz", false, "", ""},
      {"/bad%2", false, "", ""},
      {"relative/path", false, "", ""},
      {"mailto:someone", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    EXPECT_EQ(ParseTarget(c.target, &path, &query), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(Url, ParseQuerySkipsBrokenPairsAndKeepsOrder) {
  QueryValues q = ParseQuery("a=1&b=x+y%21&a=2&&bad=%zz&semi=1;2&flag&=empty&c=");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q["b"], (std::vector<std::string>{"x y!"}));
  EXPECT_EQ(q["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ(q[""], (std::vector<std::string>{"empty"}));
  EXPECT_EQ(q["c"], (std::vector<std::string>{""}));
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q.count("semi"), 0u);
}

TEST(Url, EscapePath) {
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(EscapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
}

}  // namespace
}  // namespace http::detail

// The /ui routes, and the embedded files checked against what the console's security policy
// and its module loader need: a file that breaks either fails here, not in a browser.
#include "console/console.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "console/assets.h"

namespace console {
namespace {

http::Response Get(http::Engine& e, std::string target) {
  http::Request r;
  r.method = "GET";
  r.target = std::move(target);
  return e.ServeHTTP(std::move(r));
}

std::set<std::string, std::less<>> EmbeddedPaths() {
  std::set<std::string, std::less<>> out;
  for (const auto& a : internal::Assets()) out.emplace(a.path);
  return out;
}

TEST(ConsoleRoutes, AnswersEmbeddedFilesWithTheirTypeAndPolicy) {
  http::Engine e;
  e.Use(http::Recovery());
  Register(e);
  struct Case {
    std::string target;
    int status;
    std::string content_type;  // "" for the router's own answers
  };
  const Case cases[] = {
      {"/ui", 200, "text/html; charset=utf-8"},
      {"/ui/index.html", 200, "text/html; charset=utf-8"},
      {"/ui/app.js", 200, "text/javascript; charset=utf-8"},
      {"/ui/style.css", 200, "text/css; charset=utf-8"},
      {"/ui/pages/rules.js", 200, "text/javascript; charset=utf-8"},
      {"/ui/missing.js", 404, ""},
      {"/ui/pages", 404, ""},
      {"/ui/../config/config.yaml", 404, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = Get(e, tc.target);
    EXPECT_EQ(r.status, tc.status);
    if (tc.status != 200) {
      EXPECT_EQ(r.body, "404 page not found");
      EXPECT_EQ(r.Header("Content-Security-Policy"), "");
      continue;
    }
    EXPECT_EQ(r.Header("Content-Type"), tc.content_type);
    EXPECT_EQ(r.Header("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.body.empty());
  }
  EXPECT_EQ(Get(e, "/ui").body, Get(e, "/ui/index.html").body);

  auto slash = Get(e, "/ui/");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.Header("Location"), "/ui");
}

// The policy admits no inline script or style and no other origin, and the page must not
// build markup from text: every value from the API goes in as text.
TEST(ConsoleFiles, KeepToTheContentSecurityPolicy) {
  const std::regex inline_script(R"(<script(?![^>]*\bsrc=)[^>]*>)", std::regex::icase);
  const std::regex event_attribute(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase);
  const std::regex style_attribute(R"(<[^>]*\sstyle\s*=)", std::regex::icase);
  const std::regex remote(R"((src|href)\s*=\s*["']?(https?:)?//)", std::regex::icase);
  const std::regex markup_sink(
      R"re(\b(innerHTML|outerHTML|insertAdjacentHTML|document\.write|eval)\b|new Function)re");
  const std::regex style_property(R"re(\.style\.|setAttribute\(\s*["']style)re");
  int html = 0, js = 0;
  for (const auto& a : internal::Assets()) {
    SCOPED_TRACE(std::string(a.path));
    std::string text(a.data);
    if (a.path.ends_with(".html")) {
      ++html;
      EXPECT_FALSE(std::regex_search(text, inline_script));
      EXPECT_FALSE(std::regex_search(text, event_attribute));
      EXPECT_FALSE(std::regex_search(text, style_attribute));
      EXPECT_FALSE(std::regex_search(text, remote));
    } else if (a.path.ends_with(".js")) {
      ++js;
      EXPECT_FALSE(std::regex_search(text, markup_sink));
      EXPECT_FALSE(std::regex_search(text, style_property));
    }
  }
  EXPECT_GT(html, 0);
  EXPECT_GT(js, 0);
}

// A module that imports a file the build did not embed loads nothing at all in the browser.
TEST(ConsoleFiles, ImportsAndReferencesNameEmbeddedFiles) {
  const auto paths = EmbeddedPaths();
  const std::regex js_import(R"re((?:import|export)[^'"]*?from\s*["'](\.{1,2}/[^"']+)["'])re");
  const std::regex html_ref(R"re((?:src|href)="/ui/([^"]+)")re");
  for (const auto& a : internal::Assets()) {
    SCOPED_TRACE(std::string(a.path));
    std::string text(a.data);
    std::string dir(a.path.substr(0, a.path.rfind('/') + 1));
    const std::regex& re = a.path.ends_with(".js") ? js_import : html_ref;
    if (!a.path.ends_with(".js") && !a.path.ends_with(".html")) continue;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
      std::string ref = (*it)[1];
      std::string target = a.path.ends_with(".js") ? dir + ref : ref;
      // Resolve "./" and "../" the way the browser does for a module URL.
      std::vector<std::string> parts;
      size_t pos = 0;
      while (pos <= target.size()) {
        size_t next = target.find('/', pos);
        if (next == std::string::npos) next = target.size();
        std::string seg = target.substr(pos, next - pos);
        if (seg == "..") {
          if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
          parts.push_back(seg);
        }
        pos = next + 1;
      }
      std::string resolved;
      for (const auto& p : parts) resolved += (resolved.empty() ? "" : "/") + p;
      EXPECT_TRUE(paths.contains(resolved)) << ref << " -> " << resolved;
    }
  }
  EXPECT_TRUE(paths.contains("index.html"));
}

}  // namespace
}  // namespace console

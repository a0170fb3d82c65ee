#include <gtest/gtest.h>

#include <map>
#include <string>

#include "parser/parser.h"

namespace parser {
namespace {

TEST(JSONEventParserTest, PatternIsCheckedWhenTheParserIsBuilt) {
  const std::pair<std::string, std::string> cases[] = {
      {"body:status", ""},
      {"body:alerts.0.labels.severity", ""},
      {"header:X-GitHub-Event", ""},
      {"query:event", ""},
      {"", "json_event parse mode requires parse_pattern"},
      {"status",
       R"(bad json_event parse_pattern "status": want body:PATH, header:NAME or query:NAME)"},
      {"Body:status",
       R"(bad json_event parse_pattern "Body:status": want body:PATH, header:NAME or query:NAME)"},
      {" body:status",
       R"(bad json_event parse_pattern " body:status": want body:PATH, header:NAME or query:NAME)"},
      {"body:", R"(bad json_event parse_pattern "body:": empty segment in the member path)"},
      {"body:a..b",
       R"(bad json_event parse_pattern "body:a..b": empty segment in the member path)"},
      {"body:a.", R"(bad json_event parse_pattern "body:a.": empty segment in the member path)"},
      {"header:", R"(bad json_event parse_pattern "header:": empty header name)"},
      {"header:X Event",
       R"(bad json_event parse_pattern "header:X Event": invalid character in the header name)"},
      {"header:X-Event:",
       R"(bad json_event parse_pattern "header:X-Event:": invalid character in the header name)"},
      {"query:", R"(bad json_event parse_pattern "query:": empty query parameter name)"},
  };
  for (const auto& [pattern, error] : cases) {
    SCOPED_TRACE(pattern);
    auto p = NewParser("json_event", pattern);
    if (error.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().message;
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message, error);
    }
  }
}

// A request whose headers and query come from small maps (header names already lower case).
Input request(std::string_view body, const std::map<std::string, std::string>& headers,
              const std::map<std::string, std::string>& query) {
  auto lookup = [](const std::map<std::string, std::string>& m, bool fold) {
    return [m, fold](std::string_view name) -> std::optional<std::string> {
      std::string key(name);
      if (fold) {
        for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      auto it = m.find(key);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  return Input{body, lookup(headers, true), lookup(query, false)};
}

TEST(JSONEventParserTest, EventFromBodyHeaderOrQuery) {
  const std::string alert =
      R"({"status":"firing","count":2,"ok":true,"gone":null,"commonLabels":{"alertname":"HighLatency","0":"zero"},)"
      R"("alerts":[{"labels":{"severity":"page"}},{"labels":{}}]})";
  struct Case {
    std::string pattern, body;
    std::map<std::string, std::string> headers, query;
    std::string event, error;
  };
  const Case cases[] = {
      {"body:status", alert, {}, {}, "firing", ""},
      {"body:commonLabels.alertname", alert, {}, {}, "HighLatency", ""},
      {"body:alerts.0.labels.severity", alert, {}, {}, "page", ""},
      {"body:commonLabels.0", alert, {}, {}, "zero", ""},  // a digit names a key in an object
      {"body:event", R"({"event":""})", {}, {}, "", ""},   // the empty text is a text
      {"body:alerts.1.labels.severity",
       alert,
       {},
       {},
       "",
       "json_event: body:alerts.1.labels.severity is missing"},
      {"body:alerts.2.labels", alert, {}, {}, "", "json_event: body:alerts.2.labels is missing"},
      {"body:alerts.-1", alert, {}, {}, "", "json_event: body:alerts.-1 is missing"},
      {"body:alerts.first", alert, {}, {}, "", "json_event: body:alerts.first is missing"},
      {"body:status.x", alert, {}, {}, "", "json_event: body:status.x is missing"},
      {"body:Status", alert, {}, {}, "", "json_event: body:Status is missing"},
      {"body:count", alert, {}, {}, "", "json_event: body:count is a number, not a string"},
      {"body:ok", alert, {}, {}, "", "json_event: body:ok is a boolean, not a string"},
      {"body:gone", alert, {}, {}, "", "json_event: body:gone is null, not a string"},
      {"body:alerts", alert, {}, {}, "", "json_event: body:alerts is a list, not a string"},
      {"body:commonLabels",
       alert,
       {},
       {},
       "",
       "json_event: body:commonLabels is an object, not a string"},
      {"body:status", "null", {}, {}, "", "json_event: body:status is missing"},
      {"header:X-Gitlab-Event", "{}", {{"x-gitlab-event", "Push Hook"}}, {}, "Push Hook", ""},
      {"header:X-GitHub-Event",
       "{}",
       {{"x-gitlab-event", "Push Hook"}},
       {},
       "",
       "json_event: header:X-GitHub-Event is missing"},
      {"header:X-GitHub-Event",
       "{}",
       {{"x-github-event", ""}},
       {},
       "",
       "json_event: header:X-GitHub-Event is missing"},
      {"query:event", "{}", {}, {{"event", "deploy"}}, "deploy", ""},
      {"query:event", "{}", {{"event", "deploy"}}, {}, "", "json_event: query:event is missing"},
      {"query:Event", "{}", {}, {{"event", "deploy"}}, "", "json_event: query:Event is missing"},
      {"query:event", "{}", {}, {{"event", ""}}, "", "json_event: query:event is missing"},
      // The body is still one JSON object whatever the form.
      {"query:event",
       "",
       {},
       {{"event", "deploy"}},
       "",
       "json parse: unexpected end of JSON input"},
      {"header:X-Gitlab-Event",
       "[1]",
       {{"x-gitlab-event", "Push Hook"}},
       {},
       "",
       "json parse: json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.body);
    auto p = NewParser("json_event", c.pattern);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    auto m = (*p)->ParseRequest(request(c.body, c.headers, c.query));
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().message;
      EXPECT_EQ(m->event, c.event);
      EXPECT_EQ(m->body, c.body);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message, c.error);
    }
  }
}

TEST(JSONEventParserTest, DataMapIsTheWholeBody) {
  // Unlike the json mode, neither "event" nor "data" is taken apart.
  const std::string body = R"({"event":"x","data":{"a":1},"status":"firing","n":3})";
  auto p = NewParser("json_event", "body:status");
  ASSERT_TRUE(p.has_value());
  auto m = (*p)->Parse(body);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(json::Encode(json::Value(m->data)),
            R"({"data":{"a":1},"event":"x","n":3,"status":"firing"})");

  // A body without any lookups set behaves as a request without headers and query.
  auto q = NewParser("json_event", "query:event");
  ASSERT_TRUE(q.has_value());
  auto none = (*q)->Parse(body);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "json_event: query:event is missing");

  // The body null holds no members: an empty data map.
  auto h = NewParser("json_event", "header:X-Event");
  ASSERT_TRUE(h.has_value());
  auto empty = (*h)->ParseRequest(request("null", {{"x-event", "ping"}}, {}));
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_EQ(empty->event, "ping");
  EXPECT_TRUE(empty->data.empty());
}

}  // namespace
}  // namespace parser

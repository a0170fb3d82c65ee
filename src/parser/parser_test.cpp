#include "parser/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace parser {
namespace {

using namespace std::string_literals;

TEST(NewParserTest, ModesAreComparedExactly) {
  struct Case {
    std::string mode, pattern, error;
  };
  const Case cases[] = {
      {"json", "", ""},
      {"json", "(unbalanced", ""},  // the pattern is ignored outside regex mode
      {"text", "", ""},
      {"regex", "(?P<x>.*)", ""},
      {"regex", "", "regex parse mode requires parse_pattern"},
      {"JSON", "", "unknown parse_mode: JSON"},
      {"", "", "unknown parse_mode: "},
      {" json", "", "unknown parse_mode:  json"},
      {"Regex", "x", "unknown parse_mode: Regex"},
      {"yaml", "", "unknown parse_mode: yaml"},
      {"regex", "(abc", "compile regex pattern: error parsing regexp: missing closing ): `(abc`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " / " + c.pattern);
    auto p = NewParser(c.mode, c.pattern);
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().message;
      ASSERT_NE(*p, nullptr);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message, c.error);
    }
  }
}

TEST(NewParserTest, EachModeParsesWithItsOwnRules) {
  const std::string body = R"({"event":"deploy","env":"prod"})";
  auto json_mode = NewParser("json", "");
  auto text_mode = NewParser("text", "");
  auto regex_mode = NewParser("regex", R"re("event":"(?<event>\w+)")re");
  ASSERT_TRUE(json_mode && text_mode && regex_mode);

  auto j = (*json_mode)->Parse(body);
  auto t = (*text_mode)->Parse(body);
  auto r = (*regex_mode)->Parse(body);
  ASSERT_TRUE(j && t && r);
  EXPECT_EQ(j->event, "deploy");
  EXPECT_EQ(json::Encode(json::Value(j->data)), R"({"env":"prod"})");
  EXPECT_EQ(t->event, "default");
  EXPECT_EQ(r->event, "deploy");
  EXPECT_TRUE(r->data.empty());
}

// Parsers are remembered by mode and pattern: the same pair gives the same parser, the same
// text in another mode or another pattern its own, also once many patterns have pushed the
// first ones out.
TEST(NewParserTest, RemembersParsersByModeAndPattern) {
  auto regex = NewParser("regex", "body:(?<event>x)");
  auto again = NewParser("regex", "body:(?<event>x)");
  auto event = NewParser("json_event", "body:x");
  auto literal = NewParser("regex", "body:x");
  ASSERT_TRUE(regex && again && event && literal);
  EXPECT_EQ(regex->get(), again->get());
  EXPECT_NE(event->get(), literal->get());
  auto e = (*event)->Parse(R"({"x":"ping"})");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->event, "ping");
  auto r = (*regex)->Parse("body:x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->event, "x");
  EXPECT_FALSE((*literal)->Parse(R"({"x":"ping"})"));

  for (int round = 0; round < 2; ++round) {
    auto bad = NewParser("regex", "(abc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "compile regex pattern: error parsing regexp: missing closing ): `(abc`");
  }
  for (int i = 0; i < 1000; ++i) {
    std::string pattern = "(?<event>n" + std::to_string(i) + ")";
    auto p = NewParser("regex", pattern);
    ASSERT_TRUE(p) << pattern;
    auto m = (*p)->Parse("n" + std::to_string(i));
    ASSERT_TRUE(m) << pattern;
    EXPECT_EQ(m->event, "n" + std::to_string(i));
  }
  auto late = NewParser("regex", "body:(?<event>x)");
  ASSERT_TRUE(late);
  auto l = (*late)->Parse("body:x");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->event, "x");
}

// The memory is bounded by what the compiled patterns hold: one too large to keep is built on
// each call, and large ones push the oldest out long before the count of entries would.
TEST(NewParserTest, RemembersWithinABoundOfCompiledBytes) {
  auto same = [](const std::string& pattern) {
    auto a = NewParser("regex", pattern);
    auto b = NewParser("regex", pattern);
    EXPECT_TRUE(a && b) << pattern;
    return a && b && a->get() == b->get();
  };
  EXPECT_TRUE(same(R"((?<x>\pL{10}))"));
  EXPECT_FALSE(same(R"((?<x>\pL{300}))"));  // some 360,000 instructions
  auto first = NewParser("regex", R"((?<x>\pL{100})0)");
  ASSERT_TRUE(first);
  for (int i = 1; i < 12; ++i) {
    ASSERT_TRUE(NewParser("regex", R"((?<x>\pL{100}))" + std::to_string(i)));
  }
  auto again = NewParser("regex", R"((?<x>\pL{100})0)");
  ASSERT_TRUE(again);
  EXPECT_NE(first->get(), again->get());
}

TEST(JSONParserTest, TopLevelKindsOtherThanObjectAreTypeMismatches) {
  const std::string prefix = "json parse: json: cannot unmarshal ";
  const std::string suffix = " into Go value of type map[string]interface {}";
  const std::pair<std::string, std::string> cases[] = {
      {"[1,2]", "array"},        {" []", "array"},
      {R"("deploy")", "string"}, {"true", "bool"},
      {"false", "bool"},         {"42", "number"},
      {"-0.5e3", "number"},      {"1e400", "number"},
      {"[1e400]", "array"},      {R"(["x",{"a":-1e999}])", "array"},
  };
  JSONParser p;
  for (const auto& [body, kind] : cases) {
    auto m = p.Parse(body);
    ASSERT_FALSE(m.has_value()) << body;
    EXPECT_EQ(m.error().message, prefix + kind + suffix) << body;
  }
}

TEST(JSONParserTest, DecoderErrorsAreWrapped) {
  JSONParser p;
  const std::pair<std::string, std::string> cases[] = {
      {"", "json parse: unexpected end of JSON input"},
      {"  \n", "json parse: unexpected end of JSON input"},
      {R"({"event":"e","a":[1,2)", "json parse: unexpected end of JSON input"},
      {R"({"event":"e"} x)", "json parse: invalid character 'x' after top-level value"},
      {R"({"event":"e","n":1e400})",
       "json parse: json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"null", "json: missing 'event' field"},
      {R"({"event":null})", "json: missing 'event' field"},
      {R"({"event":{"name":"x"}})", "json: missing 'event' field"},
  };
  for (const auto& [body, error] : cases) {
    auto m = p.Parse(body);
    ASSERT_FALSE(m.has_value()) << body;
    EXPECT_EQ(m.error().message, error) << body;
  }
}

TEST(JSONParserTest, DataMemberRule) {
  JSONParser p;
  const std::pair<std::string, std::string> cases[] = {
      // An object "data" is the whole map; nothing else from the top level enters it.
      {R"({"event":"e","data":{"env":"prod","n":7},"build":7})", R"({"env":"prod","n":7})"},
      {R"({"event":"e","data":{}})", "{}"},
      // Any other "data" is copied in like every other member except "event".
      {R"({"event":"e","data":null,"k":1})", R"({"data":null,"k":1})"},
      {R"({"event":"e","data":[{"a":1}]})", R"({"data":[{"a":1}]})"},
      {R"({"event":"e","data":"x","event2":"y"})", R"({"data":"x","event2":"y"})"},
      {R"({"event":""})", "{}"},
  };
  for (const auto& [body, data] : cases) {
    auto m = p.Parse(body);
    ASSERT_TRUE(m.has_value()) << body << ": " << m.error().message;
    EXPECT_EQ(json::Encode(json::Value(m->data)), data) << body;
  }
}

TEST(JSONParserTest, NumbersAreDoublesAndTheBodyIsKeptAsItCame) {
  JSONParser p;
  const std::string body = "{\"event\":\"e\",\"n\":9007199254740993,\"s\":\"a\xff\"}  \n";
  auto m = p.Parse(body);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  const json::Value* n = m->data.Find("n");
  ASSERT_TRUE(n != nullptr && n->is_number());
  EXPECT_EQ(n->number(), 9007199254740992.0);
  EXPECT_EQ(m->data.Find("s")->string(), "a\xEF\xBF\xBD");
  EXPECT_EQ(m->body, body);
}

TEST(JSONParserTest, HostileBodiesFailCleanly) {
  JSONParser p;
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_object =
      R"({"event":"e","d":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string unclosed = R"({"event":"e","d":)" + std::string(100000, '{');
  for (const std::string& body : {deep_array, deep_object, unclosed}) {
    auto m = p.Parse(body);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().message.starts_with("json parse: ")) << m.error().message;
  }

  const std::string huge_digits = R"({"event":"e","n":1)" + std::string(5000, '0') + "}";
  auto huge = p.Parse(huge_digits);
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().message.starts_with("json parse: json: cannot unmarshal number"));

  auto nul_in_string = p.Parse("{\"event\":\"a\0b\"}"s);
  ASSERT_FALSE(nul_in_string.has_value());
  EXPECT_TRUE(nul_in_string.error().message.starts_with("json parse: invalid character"));

  auto escaped_nul = p.Parse(R"({"event":"a\u0000b"})");
  ASSERT_TRUE(escaped_nul.has_value());
  EXPECT_EQ(escaped_nul->event, "a\0b"s);
}

TEST(TextParserTest, WholeBodyUnderBody) {
  TextParser p;
  for (const std::string& body : {"hello"s, ""s, "a\0\xff\nb"s}) {
    auto m = p.Parse(body);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->event, "default");
    ASSERT_EQ(m->data.size(), 1u);
    EXPECT_EQ(m->data.Find("Body")->string(), body);
    EXPECT_EQ(m->body, body);
  }
}

}  // namespace
}  // namespace parser

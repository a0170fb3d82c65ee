// JSON form of the cached values and the key names, without a server.
#include <gtest/gtest.h>

#include <limits>

#include "cache/codec.h"
#include "json/json.h"

namespace cache {
namespace {

TEST(Keys, Names) {
  EXPECT_EQ(ruleKey(7, "deploy"), "notify:rule:7:deploy");
  EXPECT_EQ(ruleKey(-3, "a:b *"), "notify:rule:-3:a:b *");
  EXPECT_EQ(ruleKey(1, ""), "notify:rule:1:");
  EXPECT_EQ(channelsKey(9), "notify:channels:9");
  EXPECT_EQ(rateLimitKey(std::numeric_limits<int64_t>::max()), "ratelimit:9223372036854775807");
  EXPECT_EQ(dryRunRateLimitKey(7), "ratelimit:dry_run:7");
}

TEST(EncodeRule, MembersInOrderWithEscaping) {
  CachedRule cr{5, 7, "<b>{{.host}}</b> & \"x\"\n\u2028",
                R"([{"field":"level","operator":"eq","value":"error"}])"};
  EXPECT_EQ(encodeRule(cr),
            R"({"rule_id":5,"template_id":7,"content":"\u003cb\u003e{{.host}}\u003c/b\u003e )"
            R"(\u0026 \"x\"\n\u2028","conditions":"[{\"field\":\"level\",\"operator\":\"eq\",)"
            R"(\"value\":\"error\"}]"})");
  EXPECT_EQ(encodeRule(CachedRule{}),
            R"({"rule_id":0,"template_id":0,"content":"","conditions":""})");
}

TEST(EncodeChannels, ConfigEmbeddedCompactedOrNull) {
  std::vector<CachedChannel> chs = {
      {3, "bark", R"( { "url" : "https://b/<k>&", "n": 1.50 } )"},
      {5, "email", std::nullopt},
  };
  auto v = encodeChannels(chs);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v,
            R"([{"id":3,"type":"bark","config":{"url":"https://b/\u003ck\u003e\u0026","n":1.50}},)"
            R"({"id":5,"type":"email","config":null}])");

  auto empty = encodeChannels({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "null");

  for (const char* bad : {"{", "", "{} x"}) {
    auto e = encodeChannels({{1, "bark", std::string(bad)}});
    ASSERT_FALSE(e) << bad;
    auto cause = json::Compact(bad);
    ASSERT_FALSE(cause);
    EXPECT_EQ(e.error().message,
              "json: error calling MarshalJSON for type json.RawMessage: " + cause.error().message);
  }
}

TEST(DecodeRule, RoundTripAndLenientMembers) {
  CachedRule cr{std::numeric_limits<int64_t>::max(), -9007199254740993, "a<b>&\x01", ""};
  auto back = decodeRule(encodeRule(cr));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, cr);

  struct Case {
    const char* text;
    CachedRule want;
  };
  const Case cases[] = {
      {R"({"rule_id":1,"extra":{"x":[1,"]}"]},"template_id":2})", {1, 2, "", ""}},
      {R"(  {"content":"c"}  )", {0, 0, "c", ""}},
      {R"({"rule_id":null,"content":null,"conditions":"null"})", {0, 0, "", "null"}},
      {R"({"RULE_ID":4,"Content":"x","rule_id":5})", {5, 0, "x", ""}},
      {R"({"content":"\u00e9\"\\"})", {0, 0, "\xc3\xa9\"\\", ""}},
      {R"({"rule_id":-0})", {0, 0, "", ""}},
      {"{}", {}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    auto r = decodeRule(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(DecodeRule, TypeAndSyntaxErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"rule_id":"5"})",
       "json: cannot unmarshal string into Go struct field CachedRule.rule_id of type int64"},
      {R"({"template_id":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field CachedRule.template_id of type "
       "int64"},
      {R"({"rule_id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field CachedRule.rule_id "
       "of type int64"},
      {R"({"conditions":[{"field":"a"}]})",
       "json: cannot unmarshal array into Go struct field CachedRule.conditions of type string"},
      {R"({"content":true})",
       "json: cannot unmarshal bool into Go struct field CachedRule.content of type string"},
      {"[]", "json: cannot unmarshal array into Go value of type cache.CachedRule"},
      {R"("x")", "json: cannot unmarshal string into Go value of type cache.CachedRule"},
  };
  for (const Case& c : cases) {
    auto r = decodeRule(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Text that is not JSON at all: the decoder's own syntax error.
  for (const char* text : {"", "{\"rule_id\":1", "{not json}", "{} {}"}) {
    auto r = decodeRule(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, json::Parse(text).error().message);
  }
}

TEST(DecodeChannels, RoundTripNullAndRawConfig) {
  std::vector<CachedChannel> chs = {{3, "bark", R"({"url":"https://b/\u003ck\u003e","n":1.50})"},
                                    {5, "email", std::nullopt}};
  auto text = encodeChannels(chs);
  ASSERT_TRUE(text);
  auto back = decodeChannels(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, chs);

  for (const char* empty : {"null", " null ", "[]"}) {
    auto r = decodeChannels(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_TRUE(r->empty()) << empty;
  }

  // Unknown members are skipped, a config keeps its stored bytes, a null element is a zero one.
  auto r = decodeChannels(R"([{"id":1,"name":"x","config":{ "a" : [1, {"b":"}"}] },"z":0},null])");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (CachedChannel{1, "", R"({ "a" : [1, {"b":"}"}] })"}));
  EXPECT_EQ((*r)[1], CachedChannel{});
}

TEST(DecodeChannels, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "json: cannot unmarshal object into Go value of type []cache.CachedChannel"},
      {"[1]", "json: cannot unmarshal number into Go value of type cache.CachedChannel"},
      {R"([{"id":"3"}])",
       "json: cannot unmarshal string into Go struct field CachedChannel.id of type int64"},
      {R"([{"type":3}])",
       "json: cannot unmarshal number into Go struct field CachedChannel.type of type string"},
  };
  for (const Case& c : cases) {
    auto r = decodeChannels(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }
  auto r = decodeChannels("[{]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, json::Parse("[{]").error().message);
}

}  // namespace
}  // namespace cache

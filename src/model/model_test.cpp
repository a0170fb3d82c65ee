#include "model/model.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace model {
namespace {

constexpr std::string_view kZero = "0001-01-01T00:00:00Z";

class ModelJSON : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC0"); }
  void TearDown() override { SetZone("UTC0"); }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // 2023-11-14T22:13:20.12Z
  static base::Time At() { return base::Time{1700000000, 120000000}; }
};

std::string Must(const base::Result<std::string>& r) {
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::string();
}

TEST_F(ModelJSON, Source) {
  Source created{7, "ci", "nk-00ff", "json", "", 1, {}, {}};
  EXPECT_EQ(Must(ToJSON(created)),
            R"({"id":7,"name":"ci","api_key":"nk-00ff","parse_mode":"json","status":1,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  Source read{8, "a<b>&c", "", "regex", "(?P<event>\\w+)", 0, At(), base::Time{1700000001, 0}};
  EXPECT_EQ(Must(ToJSON(read)),
            R"({"id":8,"name":"a\u003cb\u003e\u0026c","parse_mode":"regex",)"
            R"x("parse_pattern":"(?P\u003cevent\u003e\\w+)","status":0,)x"
            R"("created_at":"2023-11-14T22:13:20.12Z","updated_at":"2023-11-14T22:13:21Z"})");
}

TEST_F(ModelJSON, TimesCarryTheLocalOffset) {
  SetZone("XST-8");
  Template t{1, "t", "x", At(), {}};
  EXPECT_EQ(Must(ToJSON(t)),
            R"({"id":1,"name":"t","content":"x","created_at":"2023-11-15T06:13:20.12+08:00",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(ModelJSON, Template) {
  Template t{3, "deploy", "{{.a}} < b & c\xe2\x80\xa8\n", {}, {}};
  EXPECT_EQ(Must(ToJSON(t)), std::string(R"({"id":3,"name":"deploy",)") +
                                 R"("content":"{{.a}} \u003c b \u0026 c\u2028\n",)" +
                                 R"("created_at":")" + std::string(kZero) + R"(","updated_at":")" +
                                 std::string(kZero) + R"("})");
}

TEST_F(ModelJSON, Channel) {
  Channel absent{4, "ops", "bark", std::nullopt, 1, {}, {}};
  EXPECT_EQ(Must(ToJSON(absent)),
            R"({"id":4,"name":"ops","type":"bark","config":null,"status":1,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  Channel present = absent;
  present.Config = " { \"url\" : \"https://x/?a=1&b=<2>\" ,\n \"n\": 1.50 } ";
  EXPECT_EQ(Must(ToJSON(present)),
            R"({"id":4,"name":"ops","type":"bark",)"
            R"("config":{"url":"https://x/?a=1\u0026b=\u003c2\u003e","n":1.50},"status":1,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  Channel null_text = absent;
  null_text.Config = "null";  // a channel created without config stores the text null
  EXPECT_EQ(Must(ToJSON(null_text)), Must(ToJSON(absent)));
  for (const char* bad : {"{", "", "not json", "{} {}"}) {
    Channel c = absent;
    c.Config = bad;
    EXPECT_FALSE(ToJSON(c)) << bad;
  }
}

TEST_F(ModelJSON, Rule) {
  Rule none{5, 2, "build", 3, std::nullopt, 1, {}, {}};
  EXPECT_EQ(Must(ToJSON(none)),
            R"({"id":5,"source_id":2,"event":"build","template_id":3,"enabled":1,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  Rule with = none;
  with.Conditions = R"([ {"field":"level", "op":"eq", "value":">3"} ])";
  EXPECT_EQ(Must(ToJSON(with)),
            R"({"id":5,"source_id":2,"event":"build","template_id":3,)"
            R"("conditions":[{"field":"level","op":"eq","value":"\u003e3"}],"enabled":1,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  with.Conditions = "[";
  EXPECT_FALSE(ToJSON(with));
}

TEST_F(ModelJSON, RuleChannel) {
  EXPECT_EQ(Must(ToJSON(RuleChannel{9, 5, 4, 0})),
            R"({"id":9,"rule_id":5,"channel_id":4,"enabled":0})");
}

TEST_F(ModelJSON, MessageLog) {
  MessageLog ml{
      11,          1,         2, "ci",         "build",      R"({"b": [1, 2], "a": "<x>"})",
      "done & ok", "pending", 0, std::nullopt, std::nullopt, At(),
      std::nullopt};
  EXPECT_EQ(Must(ToJSON(ml)),
            R"({"id":11,"rule_id":1,"channel_id":2,"source":"ci","event":"build",)"
            R"("payload":{"b":[1,2],"a":"\u003cx\u003e"},"content":"done \u0026 ok",)"
            R"("status":"pending","retry_count":0,"response":{"String":"","Valid":false},)"
            R"("error_msg":{"String":"","Valid":false},"created_at":"2023-11-14T22:13:20.12Z"})");
  ml.Response = "";
  ml.ErrorMsg = "<timeout>";
  std::string got = Must(ToJSON(ml));
  EXPECT_NE(got.find(R"("response":{"String":"","Valid":true},)"
                     R"("error_msg":{"String":"\u003ctimeout\u003e","Valid":true})"),
            std::string::npos)
      << got;
  // Only a resent row carries resent_from, last.
  ml.ResentFrom = 7;
  got = Must(ToJSON(ml));
  EXPECT_TRUE(got.ends_with(R"("created_at":"2023-11-14T22:13:20.12Z","resent_from":7})")) << got;
  for (const char* bad : {"", "{\"a\":}"}) {
    ml.Payload = bad;
    EXPECT_FALSE(ToJSON(ml)) << bad;
  }
}

TEST_F(ModelJSON, Lists) {
  EXPECT_EQ(Must(ToJSON(std::vector<Source>{})), "null");
  EXPECT_EQ(Must(ToJSON(std::vector<RuleChannel>{{1, 2, 3, 1}, {2, 2, 4, 1}})),
            R"([{"id":1,"rule_id":2,"channel_id":3,"enabled":1},)"
            R"({"id":2,"rule_id":2,"channel_id":4,"enabled":1}])");
  std::vector<Channel> one_bad(2);
  one_bad[1].Config = "{";
  EXPECT_FALSE(ToJSON(one_bad));
  // Inside a larger answer.
  json::Writer w;
  w.BeginObject().Key("data");
  ASSERT_TRUE(WriteJSON(w, std::vector<MessageLog>{}));
  w.Key("page").Int(0).EndObject();
  EXPECT_EQ(w.Take(), R"({"data":null,"page":0})");
}

TEST(Conditions, Encode) {
  EXPECT_EQ(EncodeConditions({{"level", "gte", "3"}, {"msg", "contains", ""}, {"a&b", "<", ">"}}),
            R"([{"field":"level","op":"gte","value":"3"},{"field":"msg","op":"contains"},)"
            R"({"field":"a\u0026b","op":"\u003c","value":"\u003e"}])");
  EXPECT_EQ(EncodeConditions({}), "[]");
}

TEST(Conditions, Decode) {
  auto ok = DecodeConditions(
      R"([{"field":"a","op":"eq","value":"1"},{"FIELD":"b","Op":"ne","extra":5},null,)"
      R"({"field":null,"op":"exists"}])");
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_EQ((*ok)[0].Value, "1");
  EXPECT_EQ((*ok)[1].Field, "b");
  EXPECT_EQ((*ok)[1].Op, "ne");
  EXPECT_EQ((*ok)[1].Value, "");
  EXPECT_EQ((*ok)[2].Field, "");
  EXPECT_EQ((*ok)[3].Op, "exists");
  auto null = DecodeConditions("null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());

  struct {
    const char* raw;
    const char* error;
  } bad[] = {
      {R"([{"field":"a","op":"eq","value":3}])",
       "json: cannot unmarshal number into field Condition.value of type string"},
      {R"({"field":"a"})", "json: cannot unmarshal object into a list of conditions"},
      {R"(["a"])", "json: cannot unmarshal string into a condition"},
      {"[", "unexpected end of JSON input"},
  };
  for (const auto& c : bad) {
    auto r = DecodeConditions(c.raw);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error().message, c.error) << c.raw;
  }
}

// A list of rows is cut to a byte bound: only texts longer than a common length, each with its
// marker; a list within the bound, and the short texts of one beyond it, stay as they were.
TEST(FitMessageLogs, ListsStayWithinTheBound) {
  auto row = [](size_t payload, size_t content, char fill) {
    MessageLog m{};
    m.ID = 1;
    m.Source = "s";
    m.ResentFrom = 7;
    m.Payload = "{\"b\":\"" + std::string(payload, fill) + "\"}";
    m.Content = std::string(content, fill);
    return m;
  };
  struct Case {
    std::string name;
    std::vector<MessageLog> rows;
    size_t bound;
    std::vector<bool> payloadCut, contentCut;
  };
  const Case cases[] = {
      {"within", {row(100, 100, 'x'), row(100, 100, 'x')}, 4096, {false, false}, {false, false}},
      {"one long",
       {row(10, 10, 'x'), row(100000, 100000, 'x')},
       8192,
       {false, true},
       {false, true}},
      {"long content only",
       {row(10, 50000, 'x'), row(10, 10, 'x')},
       4096,
       {false, false},
       {true, false}},
      {"escapes",
       {row(20000, 20000, '<'), row(20000, 20000, '&')},
       8192,
       {true, true},
       {true, true}},
      {"many", std::vector<MessageLog>(50, row(3000, 3000, 'x')), 65536,
       std::vector<bool>(50, true), std::vector<bool>(50, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MessageLog> rows = c.rows;
    EXPECT_TRUE(FitMessageLogs(rows, c.bound));
    std::string json = Must(ToJSON(rows));
    EXPECT_LE(json.size(), c.bound);
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].Payload != c.rows[i].Payload, c.payloadCut[i]);
      EXPECT_EQ(rows[i].Content != c.rows[i].Content, c.contentCut[i]);
      if (c.payloadCut[i]) {
        EXPECT_TRUE(rows[i].Payload.starts_with("{\"cut_bytes\":"));
      }
      if (c.contentCut[i]) {
        EXPECT_TRUE(rows[i].Content.ends_with(" bytes cut]"));
      }
      EXPECT_EQ(rows[i].Source, c.rows[i].Source);
      EXPECT_EQ(rows[i].ResentFrom, c.rows[i].ResentFrom);
    }
    // Still well-formed: the cut payload is JSON.
    EXPECT_TRUE(json::Parse(json)) << json.substr(0, 200);
  }

  // Rows whose other members alone do not fit keep only markers, and say so.
  std::vector<MessageLog> names(20, row(10, 10, 'x'));
  for (MessageLog& m : names) m.ErrorMsg = std::string(1000, 'e');
  EXPECT_FALSE(FitMessageLogs(names, 4096));
}

}  // namespace
}  // namespace model

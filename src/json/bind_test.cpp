/*
 * Tests RequestBinder through three request shapes, each built by a helper or loop that registers
 * the fields and calls Bind on a body. Each case compares one string: the error message on
 * failure, or on success either a JSON rendering of the bound fields made with Writer or the raw
 * text of a field. The cases cover scanner errors, which win over type mismatches, the message for
 * each kind of mismatch, key folding, nulls, repeated keys, list and record-list decoding, raw
 * fields and the joined required-field report.
 */
#include <gtest/gtest.h>

#include "json/json.h"

namespace json {
namespace {

struct SourceReq {
  std::string name, parse_mode, parse_pattern;
  int64_t status = 0;
};

// Binds body into a fresh source request; answers the error text or the fields as JSON.
std::string BindSource(std::string_view body) {
  // A fresh request per call, so each case starts from zero values; name is the only required
  // field.
  SourceReq req;
  RequestBinder b("createSourceReq", "handler.createSourceReq");
  b.Text("name", "Name", &req.name, Rule::kRequired)
      .Text("parse_mode", "ParseMode", &req.parse_mode)
      .Text("parse_pattern", "ParsePattern", &req.parse_pattern)
      .Int("status", "Status", &req.status);
  if (auto st = b.Bind(body); !st) return st.error().message;
  Writer w;
  w.BeginObject().Key("name").String(req.name).Key("mode").String(req.parse_mode);
  w.Key("pattern").String(req.parse_pattern).Key("status").Int(req.status).EndObject();
  return w.Take();
}

// Cases where the scanner fails or stops: "EOF" for a body with no value, "unexpected EOF" for a
// value cut short, and success when junk follows a complete first value. The last two cases put a
// mismatch ("5" for status) before the syntax error and still expect the syntax error.
TEST(Bind, DecodesTheFirstValueWithTheStreamDecodersMessages) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {"{\"name\":\"a\"", "unexpected EOF"},
      {"{\"name\":tr", "unexpected EOF"},
      {"{\"name\":\"a\",\"status\":1.", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"[", "unexpected EOF"},
      // Text after the first value is not read.
      {"{\"name\":\"a\"} trailing", R"({"name":"a","mode":"","pattern":"","status":0})"},
      {"{\"name\":\"a\"}{\"name\":", R"({"name":"a","mode":"","pattern":"","status":0})"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"name\":\"a\",}", "invalid character '}' looking for beginning of object key string"},
      {"{\"name\" \"a\"}", "invalid character '\"' after object key"},
      {"{\"name\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      // A syntax error anywhere in the value wins over a mismatch before it.
      {"{\"status\":\"5\",\"x\":}", "invalid character '}' looking for beginning of value"},
      {"{\"status\":\"5\",\"x\":[" + std::string(10000, '[') + "]}",
       "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) EXPECT_EQ(BindSource(c.body), c.want) << c.body;
}

// Numbers bound to a string target and all other wrong kinds are reported by kind alone, while a
// number that fails int64 is quoted. A non-object body uses the "value of type
// handler.createSourceReq" form, and "NAME" reaches name through case folding before its bool is
// rejected.
TEST(Bind, TypeMismatchesNameTheRecordFieldAndType) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"status":"5","name":"a"})",
       "json: cannot unmarshal string into Go struct field createSourceReq.status of type int64"},
      {R"({"status":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field createSourceReq.status of type "
       "int64"},
      {R"({"status":1e2})",
       "json: cannot unmarshal number 1e2 into Go struct field createSourceReq.status of type "
       "int64"},
      {R"({"status":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "createSourceReq.status of type int64"},
      {R"({"status":true})",
       "json: cannot unmarshal bool into Go struct field createSourceReq.status of type int64"},
      {R"({"status":{"a":1}})",
       "json: cannot unmarshal object into Go struct field createSourceReq.status of type int64"},
      {R"({"name":["a"]})",
       "json: cannot unmarshal array into Go struct field createSourceReq.name of type string"},
      {R"({"name":12})",
       "json: cannot unmarshal number into Go struct field createSourceReq.name of type string"},
      {R"({"NAME":false})",
       "json: cannot unmarshal bool into Go struct field createSourceReq.name of type string"},
      // The first mismatch is reported.
      {R"({"status":"x","name":5})",
       "json: cannot unmarshal string into Go struct field createSourceReq.status of type int64"},
      {R"([{"name":"a"}])",
       "json: cannot unmarshal array into Go value of type handler.createSourceReq"},
      {R"("name")", "json: cannot unmarshal string into Go value of type handler.createSourceReq"},
      {"12 ", "json: cannot unmarshal number into Go value of type handler.createSourceReq"},
      {"true", "json: cannot unmarshal bool into Go value of type handler.createSourceReq"},
  };
  for (const auto& c : cases) EXPECT_EQ(BindSource(c.body), c.want) << c.body;
}

// In {"name":"exact","NAME":"folded"} both keys bind name and the later one wins; repeated nulls
// leave earlier values; unknown keys are skipped at any depth, even with 1e999 inside; -0 binds as
// 0.
TEST(Bind, KeysNullsAndDuplicates) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Expected for each body below that leaves name empty: a top-level null, {}, "", null and the
  // near-miss key name_.
  const std::string name_required =
      "Key: 'createSourceReq.Name' Error:Field validation for 'Name' failed on the 'required' tag";
  const std::vector<Case> cases = {
      {R"j({"name":"a","parse_mode":"regex","parse_pattern":"(?P<x>.*)","status":2})j",
       R"j({"name":"a","mode":"regex","pattern":"(?P\u003cx\u003e.*)","status":2})j"},
      {R"({"NAME":"a","Parse_Mode":"text","STATUS":-9223372036854775808})",
       R"({"name":"a","mode":"text","pattern":"","status":-9223372036854775808})"},
      // Long s and the Kelvin sign fold onto ASCII letters.
      {"{\"name\":\"a\",\"\xc5\xbftatus\":7}", R"({"name":"a","mode":"","pattern":"","status":7})"},
      {R"({"name":"exact","NAME":"folded"})",
       R"({"name":"folded","mode":"","pattern":"","status":0})"},
      {R"({"name":"a","name":null,"status":3,"status":null})",
       R"({"name":"a","mode":"","pattern":"","status":3})"},
      {R"({"name":"caf\u00e9","api_key":"ignored","extra":{"deep":[1,2,{"x":1e999}]}})",
       R"({"name":"café","mode":"","pattern":"","status":0})"},
      {R"({"status":-0,"name":"a"})", R"({"name":"a","mode":"","pattern":"","status":0})"},
      {"null", name_required},
      {"{}", name_required},
      {R"({"name":""})", name_required},
      {R"({"name":null})", name_required},
      {R"({"name_":"a"})", name_required},
  };
  for (const auto& c : cases) EXPECT_EQ(BindSource(c.body), c.want) << c.body;
}

struct Cond {
  std::string field, op, value;
};

struct RuleReq {
  std::string source, event, tmpl;
  std::vector<std::string> channels;
  std::vector<Cond> conditions;
  int64_t enabled = 0;
};

// Record description used by RecordList: its name and type appear in mismatch messages, as in
// Condition.conditions.value and []model.Condition, and its members map keys to Cond fields.
const TextRecord<Cond> kCondition{
    "Condition",
    "model.Condition",
    {{"field", &Cond::field}, {"op", &Cond::op}, {"value", &Cond::value}}};

// Returns "" on success, so a case can then inspect req.
std::string BindRule(std::string_view body, RuleReq& req) {
  RequestBinder b("createRuleReq", "handler.createRuleReq");
  b.Text("source_name", "SourceName", &req.source, Rule::kRequired)
      .Text("event", "Event", &req.event, Rule::kRequired)
      .Text("template_name", "TemplateName", &req.tmpl, Rule::kRequired)
      .TextList("channels", "Channels", &req.channels)
      .RecordList("conditions", "Conditions", &req.conditions, kCondition)
      .Int("enabled", "Enabled", &req.enabled);
  auto st = b.Bind(body);
  return st ? "" : st.error().message;
}

// Covers the following: a null list element becomes "", the folded member keys "FIELD" and "Op"
// bind, the unknown "x" is skipped, a missing member stays "", and a null element gives a default
// Cond.
TEST(Bind, ListsOfTextsAndOfConditionRecords) {
  RuleReq req;
  EXPECT_EQ(BindRule(R"({"source_name":"s","event":"e","template_name":"t",
      "channels":["a","b",null],"enabled":1,
      "conditions":[{"field":"f","op":"eq","value":"v"},{"FIELD":"g","Op":"exists","x":[1]},null]})",
                     req),
            "");
  EXPECT_EQ(req.channels, (std::vector<std::string>{"a", "b", ""}));
  ASSERT_EQ(req.conditions.size(), 3u);
  EXPECT_EQ(req.conditions[0].field + "|" + req.conditions[0].op + "|" + req.conditions[0].value,
            "f|eq|v");
  EXPECT_EQ(req.conditions[1].field + "|" + req.conditions[1].op + "|" + req.conditions[1].value,
            "g|exists|");
  EXPECT_EQ(req.conditions[2].field, "");
  EXPECT_EQ(req.enabled, 1);

  // null and [] both empty a list; a repeated key decodes over the earlier elements.
  RuleReq again;
  // Repeated keys: channels ["x"] followed by null ends empty; conditions of two elements and then
  // one keep field "a" from the first list's element 0, overwrite op with "ne" and cut the list to
  // one.
  EXPECT_EQ(BindRule(R"({"source_name":"s","event":"e","template_name":"t","channels":["x"],
      "channels":null,"conditions":[{"field":"a","op":"eq"},{"field":"b"}],
      "conditions":[{"op":"ne"}]})",
                     again),
            "");
  EXPECT_TRUE(again.channels.empty());
  ASSERT_EQ(again.conditions.size(), 1u);
  EXPECT_EQ(again.conditions[0].field + "|" + again.conditions[0].op, "a|ne");
}

// A non-object element reports model.Condition, a non-array value reports []model.Condition, and a
// bad channel element reports plain string; with nothing set, the three required lines come in
// registration order joined by '\n'.
TEST(Bind, MismatchesInsideLists) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"conditions":[{"field":"f","value":1}]})",
       "json: cannot unmarshal number into Go struct field Condition.conditions.value of type "
       "string"},
      {R"({"conditions":["x"]})",
       "json: cannot unmarshal string into Go struct field createRuleReq.conditions of type "
       "model.Condition"},
      {R"({"conditions":{}})",
       "json: cannot unmarshal object into Go struct field createRuleReq.conditions of type "
       "[]model.Condition"},
      {R"({"channels":"a"})",
       "json: cannot unmarshal string into Go struct field createRuleReq.channels of type "
       "[]string"},
      {R"({"channels":["a",1]})",
       "json: cannot unmarshal number into Go struct field createRuleReq.channels of type string"},
      {R"({"enabled":"1"})",
       "json: cannot unmarshal string into Go struct field createRuleReq.enabled of type int64"},
      {"{}",
       "Key: 'createRuleReq.SourceName' Error:Field validation for 'SourceName' failed on the "
       "'required' tag\n"
       "Key: 'createRuleReq.Event' Error:Field validation for 'Event' failed on the 'required' "
       "tag\n"
       "Key: 'createRuleReq.TemplateName' Error:Field validation for 'TemplateName' failed on "
       "the 'required' tag"},
      {R"({"source_name":"s","template_name":"t"})",
       "Key: 'createRuleReq.Event' Error:Field validation for 'Event' failed on the 'required' "
       "tag"},
  };
  for (const auto& c : cases) {
    // A fresh request each case, so lists from one case do not carry into the next.
    RuleReq req;
    EXPECT_EQ(BindRule(c.body, req), c.want) << c.body;
  }
}

// Raw text keeps its inner spacing but not the spaces around the value, and "config":null yields
// "null" and counts as present; an absent config fails the required check.
TEST(Bind, RawFieldsKeepTheTextAndCountNullAsPresent) {
  struct Case {
    std::string body;
    std::string want;  // error, or the raw text after "=" when bound
  };
  const std::vector<Case> cases = {
      {R"({"name":"n","type":"t","config": {"webhook" : "http://x/?a=1&b=2"} })",
       R"(={"webhook" : "http://x/?a=1&b=2"})"},
      {R"({"name":"n","type":"t","config":null})", "=null"},
      {R"({"name":"n","type":"t","CONFIG":[1e999, "x"]})", R"(=[1e999, "x"])"},
      {R"({"name":"n","type":"t"})",
       "Key: 'createChannelReq.Config' Error:Field validation for 'Config' failed on the "
       "'required' tag"},
      {R"({"config":{}})",
       "Key: 'createChannelReq.Name' Error:Field validation for 'Name' failed on the 'required' "
       "tag\nKey: 'createChannelReq.Type' Error:Field validation for 'Type' failed on the "
       "'required' tag"},
  };
  for (const auto& c : cases) {
    std::string name, type;
    std::optional<std::string> config;
    int64_t status = 0;
    RequestBinder b("createChannelReq", "handler.createChannelReq");
    b.Text("name", "Name", &name, Rule::kRequired)
        .Text("type", "Type", &type, Rule::kRequired)
        .Raw("config", "Config", &config, Rule::kRequired)
        .Int("status", "Status", &status);
    auto st = b.Bind(c.body);
    // On success the raw text is shown after "=", with "<absent>" if config never got a value.
    EXPECT_EQ(st ? "=" + config.value_or("<absent>") : st.error().message, c.want) << c.body;
    // Present follows has_value because a Raw field is assigned whenever its key is met.
    EXPECT_EQ(b.Present("config"), config.has_value()) << c.body;
    // status is registered but never appears in these bodies, so it is never present.
    EXPECT_FALSE(b.Present("status"));
  }
}

// Checks the exact wording of one required-field line.
TEST(Bind, RequiredFieldLine) {
  EXPECT_EQ(RequiredFieldLine("createTemplateReq", "Content"),
            "Key: 'createTemplateReq.Content' Error:Field validation for 'Content' failed on the "
            "'required' tag");
}

}  // namespace
}  // namespace json

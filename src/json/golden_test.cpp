// Data-driven checks against the recorded outputs in tests/data/golden: decoding of
// notification bodies (errors, data maps as JSON and printed), printed forms of single values,
// the message-log payload encoding and the string escaping of webhook bodies.
#include "support/golden.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace json {
namespace {

using testsupport::golden::Bytes;
using testsupport::golden::ReadCases;
using testsupport::golden::Str;

// The data map the json parse mode makes of a decoded body; nullopt when "event" is missing.
std::optional<Object> DataMap(const Value& body) {
  if (!body.is_object()) return std::nullopt;
  const Value* event = body.object().Find("event");
  if (!event || !event->is_string()) return std::nullopt;
  if (const Value* data = body.object().Find("data"); data && data->is_object()) {
    return data->object();
  }
  Object m = body.object();
  m.Erase("event");
  return m;
}

TEST(Golden, JsonParse) {
  for (const Object& c : ReadCases("json_parse.jsonl")) {
    const std::string name = Str(c, "name");
    const std::string body = Bytes(c, "body");
    const std::string kind = Str(c, "error_kind");
    auto v = Parse(body);
    if (kind == "end_of_input" || kind == "syntax") {
      ASSERT_FALSE(v) << name;
      EXPECT_EQ("json parse: " + v.error().message, Str(c, "error")) << name;
    } else if (kind == "number_out_of_range") {
      ASSERT_FALSE(v) << name;
      EXPECT_EQ(v.error().message.rfind("json: cannot unmarshal number ", 0), 0u) << name;
    } else if (kind == "type_mismatch") {
      // The decoder yields a non-object (or a number it cannot hold); the parse mode refuses
      // both before looking at any member.
      EXPECT_TRUE(!v || !v->is_object()) << name;
    } else if (kind == "missing_event") {
      ASSERT_TRUE(v) << name << ": " << v.error().message;
      EXPECT_FALSE(DataMap(*v)) << name;
    } else {
      ASSERT_TRUE(v) << name << ": " << v.error().message;
      auto data = DataMap(*v);
      ASSERT_TRUE(data) << name;
      EXPECT_EQ(v->object().Find("event")->string(), Bytes(c, "event")) << name;
      EXPECT_EQ(Encode(Value(*data)), Str(c, "data_json")) << name;
      EXPECT_EQ(Print(Value(*data)), Str(c, "printed")) << name;
    }
  }
}

TEST(Golden, PrintedForm) {
  for (const Object& c : ReadCases("printed_form.jsonl")) {
    const std::string name = Str(c, "name");
    auto v = Parse(Bytes(c, "body"));
    ASSERT_TRUE(v) << name;
    auto data = DataMap(*v);
    ASSERT_TRUE(data) << name;
    const Value* field = data->Find(Str(c, "field"));
    ASSERT_NE(field, nullptr) << name;
    EXPECT_EQ(Print(*field), Str(c, "printed")) << name;
  }
}

TEST(Golden, RenderPayloadEncoding) {
  for (const Object& c : ReadCases("render.jsonl")) {
    const std::string name = Str(c, "name");
    auto v = Parse(Bytes(c, "body"));
    ASSERT_TRUE(v) << name;
    auto data = DataMap(*v);
    ASSERT_TRUE(data) << name;
    EXPECT_EQ(Encode(Value(*data)), Str(c, "payload")) << name;
  }
}

TEST(Golden, WebhookBodyEscaping) {
  for (const Object& c : ReadCases("webhook_bodies.jsonl")) {
    const std::string name = Str(c, "name");
    const std::string title = Bytes(c, "title");
    const std::string content = Bytes(c, "content");
    Writer ding;
    ding.BeginObject().Key("msgtype").String("markdown").Key("markdown").BeginObject();
    ding.Key("title").String(title).Key("text").String(content).EndObject().EndObject();
    EXPECT_EQ(ding.Take(), Str(c, "dingtalk")) << name;
    Writer wecom;
    wecom.BeginObject().Key("msgtype").String("markdown").Key("markdown").BeginObject();
    wecom.Key("content").String("## " + title + "\n" + content).EndObject().EndObject();
    EXPECT_EQ(wecom.Take(), Str(c, "wecom")) << name;
    Writer bark;
    bark.BeginObject().Key("title").String(title).Key("body").String(content).EndObject();
    EXPECT_EQ(bark.Take(), Str(c, "bark")) << name;
  }
}

}  // namespace
}  // namespace json

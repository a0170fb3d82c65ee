// Recorded expectations for the json and regex parse modes and for the printed form of values.
#include "support/golden.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "parser/parser.h"
#include "support/base64.h"

namespace parser {
namespace {

using testsupport::Base64Decode;
using testsupport::golden::Bytes;
using testsupport::golden::ReadCases;
using testsupport::golden::Str;

bool Has(const json::Object& o, std::string_view key) { return o.Find(key) != nullptr; }

std::string EncodeData(const json::Object& data) { return json::Encode(json::Value(data)); }

TEST(GoldenTest, JsonParseMode) {
  JSONParser p;
  for (const json::Object& c : ReadCases("json_parse.jsonl")) {
    SCOPED_TRACE(Str(c, "name"));
    const std::string body = Bytes(c, "body");
    auto m = p.Parse(body);
    if (Has(c, "error_kind")) {
      ASSERT_FALSE(m.has_value());
      if (Has(c, "error")) {
        EXPECT_EQ(m.error().message, Str(c, "error"));
      } else {
        EXPECT_TRUE(m.error().message.starts_with(Str(c, "error_prefix"))) << m.error().message;
        EXPECT_TRUE(m.error().message.starts_with("json parse: json: cannot unmarshal "))
            << m.error().message;
      }
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->event, Str(c, "event"));
    EXPECT_EQ(EncodeData(m->data), Str(c, "data_json"));
    EXPECT_EQ(json::Print(json::Value(m->data)), Str(c, "printed"));
    EXPECT_EQ(m->body, body);
  }
}

TEST(GoldenTest, RegexParseMode) {
  for (const json::Object& c : ReadCases("regex_parse.jsonl")) {
    SCOPED_TRACE(Str(c, "name"));
    const std::string body = Bytes(c, "body");
    auto p = NewParser("regex", Str(c, "pattern"));
    if (Str(c, "stage") == "setup") {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message, Str(c, "error"));
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message;
    auto m = (*p)->Parse(body);
    if (Str(c, "stage") == "parse") {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message, Str(c, "error"));
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->event, Str(c, "event"));
    EXPECT_EQ(m->body, body);
    const bool base64 = Has(c, "data_base64");
    const json::Value* want = c.Find(base64 ? "data_base64" : "data");
    ASSERT_TRUE(want != nullptr && want->is_object());
    ASSERT_EQ(m->data.size(), want->object().size());
    for (const auto& [key, value] : want->object()) {
      const json::Value* got = m->data.Find(key);
      ASSERT_NE(got, nullptr) << key;
      ASSERT_TRUE(got->is_string());
      EXPECT_EQ(got->string(), base64 ? Base64Decode(value.string()) : value.string()) << key;
    }
    EXPECT_EQ(EncodeData(m->data), Str(c, "data_json"));
  }
}

TEST(GoldenTest, PrintedForm) {
  JSONParser p;
  for (const json::Object& c : ReadCases("printed_form.jsonl")) {
    SCOPED_TRACE(Str(c, "name"));
    auto m = p.Parse(Bytes(c, "body"));
    ASSERT_TRUE(m.has_value()) << m.error().message;
    const json::Value* v = m->data.Find(Str(c, "field"));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(json::Print(*v), Str(c, "printed"));
  }
}

}  // namespace
}  // namespace parser

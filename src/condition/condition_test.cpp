#include "condition/condition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "parser/parser.h"
#include "support/golden.h"

namespace condition {
namespace {

json::Object DataOf(const std::string& body) {
  auto m = parser::JSONParser().Parse(body);
  EXPECT_TRUE(m.has_value()) << body;
  return m ? std::move(m->data) : json::Object();
}

using testsupport::golden::Str;

TEST(EvaluateTest, GoldenCases) {
  for (const json::Object& tc : testsupport::golden::ReadCases("conditions.jsonl")) {
    SCOPED_TRACE(Str(tc, "name"));
    std::vector<model::Condition> conditions;
    for (const json::Value& item : tc.Find("conditions")->array()) {
      conditions.push_back(
          {Str(item.object(), "field"), Str(item.object(), "op"), Str(item.object(), "value")});
    }
    EXPECT_EQ(Evaluate(conditions, DataOf(Str(tc, "body"))), tc.Find("result")->boolean());
  }
}

TEST(EvaluateTest, StopsAtTheFirstFailure) {
  const json::Object data = DataOf(R"({"event":"e","m":42})");
  EXPECT_TRUE(Evaluate({}, data));
  EXPECT_TRUE(Evaluate({}, json::Object()));
  const std::vector<model::Condition> list = {
      {"m", "gt", "40"}, {"m", "lt", "42"}, {"m", "exists", ""}, {"m", "eq", "42"}};
  EXPECT_FALSE(Evaluate(list, data));
  EXPECT_TRUE(Evaluate(std::span(list).first(1), data));
}

TEST(EvaluateOneTest, NullAndNestedFields) {
  const json::Object data = DataOf(R"({"event":"e","x":null,"a.b":1,"a":{"b":2}})");
  EXPECT_TRUE(evaluateOne({"x", "exists", ""}, data));
  EXPECT_TRUE(evaluateOne({"x", "eq", "<nil>"}, data));
  EXPECT_FALSE(evaluateOne({"x", "gte", "0"}, data));
  EXPECT_TRUE(evaluateOne({"a.b", "eq", "1"}, data));  // a dotted key, not a path
  EXPECT_TRUE(evaluateOne({"a", "eq", "map[b:2]"}, data));
  EXPECT_FALSE(evaluateOne({"b", "exists", ""}, data));
}

TEST(CompareNumericTest, IeeeRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json::Value field;
    std::string value, op;
    bool want;
  };
  const Case cases[] = {
      {json::Value(nan), "0", "gte", false},    {json::Value(nan), "0", "lt", false},
      {json::Value(1.0), "NaN", "lte", false},  {json::Value("nan"), "nan", "gte", false},
      {json::Value(inf), "inf", "gte", true},   {json::Value(inf), "Infinity", "gt", false},
      {json::Value(-0.0), "0", "gte", true},    {json::Value(-0.0), "0", "lt", false},
      {json::Value("15"), "9", "gt", true},     {json::Value("15"), " 9", "gt", false},
      {json::Value(2.0), "2", "eq", false},     {json::Value(true), "0", "gt", false},
      {json::Value(3.0), "1e400", "lt", false}, {json::Value(3.0), "1e-400", "gt", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareNumeric(c.field, c.value, c.op), c.want)
        << json::Print(c.field) << " " << c.op << " " << c.value;
  }
}

TEST(ToFloat64Test, KindsThatAreNotNumbersFail) {
  EXPECT_EQ(*toFloat64(json::Value(2.5)), 2.5);
  EXPECT_EQ(*toFloat64(json::Value("-4e2")), -400.0);
  const std::pair<json::Value, std::string> cases[] = {
      {json::Value(true), "cannot convert bool to float64"},
      {json::Value(), "cannot convert <nil> to float64"},
      {json::Value(json::Array{}), "cannot convert []interface {} to float64"},
      {json::Value(json::Object()), "cannot convert map[string]interface {} to float64"},
  };
  for (const auto& [v, error] : cases) {
    auto f = toFloat64(v);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message, error);
  }
  EXPECT_FALSE(toFloat64(json::Value("12abc")).has_value());
}

TEST(ParseFloatTest, StrictTextRule) {
  const double inf = std::numeric_limits<double>::infinity();
  const double max = std::numeric_limits<double>::max();
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"42", 42.0},
      {"-2.5", -2.5},
      {"+3", 3.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"25e-1", 2.5},
      {"007", 7.0},
      {"9007199254740993", 9007199254740992.0},
      {"0.1", 0.1},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"iNfInItY", inf},
      {"1.7976931348623157e308", max},
      {"1.7976931348623158e308", max},
      {"0.0001e310", 1e306},
      {"0e99999999999999999999", 0.0},
      {"1e-400", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"100000e-330", 0.0},
      {"5e-324", 5e-324},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
      {"infin", std::nullopt},
      {"infinityy", std::nullopt},
      {"+nan", std::nullopt},
      {"-NaN", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.7976931348623159e308", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // fullwidth digit one
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseFloat(text);
    if (!want) {
      EXPECT_FALSE(got.has_value()) << text << " -> " << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message;
    EXPECT_EQ(*got, *want) << text;
  }
  auto nan = parseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  auto negative_underflow = parseFloat("-1e-400");
  ASSERT_TRUE(negative_underflow.has_value());
  EXPECT_TRUE(std::signbit(*negative_underflow) && *negative_underflow == 0.0);
}

}  // namespace
}  // namespace condition

#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/small_stack.h"

namespace json {
namespace {

using testsupport::OnSmallStack;

std::string ParseError(std::string_view text) {
  auto r = Parse(text);
  return r ? "<ok>" : r.error().message;
}

TEST(Parse, SyntaxErrorsNameTheByteAndWhatWasExpected) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      // Input ending inside a token is judged as if a blank followed.
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"[-", "invalid character ' ' in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tr", "invalid character ' ' in literal true (expecting 'u')"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u00g0\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      // Quoting of the offending byte.
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\"a\x1f\"", "invalid character '\\x1f' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\a", "invalid character '\\a' looking for beginning of value"},
      {"\b", "invalid character '\\b' looking for beginning of value"},
      {"\f", "invalid character '\\f' looking for beginning of value"},
      {"\v", "invalid character '\\v' looking for beginning of value"},
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"{\"a\"\"b\"}", "invalid character '\"' after object key"},
      // A stray non-ASCII byte is shown as the Latin-1 character of that byte.
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\xa1", "invalid character '\xc2\xa1' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
      {"{} \xef\xbb\xbf", "invalid character '\xc3\xaf' after top-level value"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.text), c.error) << c.text;
}

TEST(Parse, NestingBeyondTenThousandLevelsIsASyntaxError) {
  // On a small thread stack: nothing here recurses with the depth of the input.
  OnSmallStack(128 << 10, [&] {
    std::string ok = std::string(10000, '[') + std::string(10000, ']');
    auto v = Parse(ok);
    ASSERT_TRUE(v) << v.error().message;
    // Deep values survive encoding, printing, copying and destruction without recursion.
    EXPECT_EQ(Encode(*v), ok);
    EXPECT_EQ(Print(*v), ok);
    Value copy = *v;
    EXPECT_EQ(Encode(copy), ok);

    EXPECT_EQ(ParseError(std::string(10001, '[') + std::string(10001, ']')),
              "invalid character '[' exceeded max depth");
    EXPECT_EQ(ParseError("{\"a\":" + std::string(9999, '[')), "unexpected end of JSON input");
    EXPECT_EQ(ParseError("{\"a\":" + std::string(10000, '[')),
              "invalid character '[' exceeded max depth");
    EXPECT_EQ(ParseError(std::string(100000, '[')), "invalid character '[' exceeded max depth");
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"k\":";
    EXPECT_EQ(ParseError(objects), "invalid character '{' exceeded max depth");
  });
}

TEST(Parse, DeepObjectsBuiltByHandAreSafeToCopyAndDestroy) {
  Value v = Object();
  for (int i = 0; i < 200000; ++i) {
    Object o;
    o.Set("k", std::move(v));
    Array a;
    a.emplace_back(std::move(o));  // (a braced list would copy the whole chain each time)
    v = std::move(a);
  }
  Value copy = v;
  EXPECT_TRUE(copy.is_array());
  std::string printed = Print(copy);
  EXPECT_EQ(printed.substr(0, 12), "[map[k:[map[");
}

TEST(Parse, NumbersAreNearestDoubles) {
  struct Case {
    std::string text;
    double want;
  };
  const double max = std::numeric_limits<double>::max();
  const std::vector<Case> cases = {
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"42", 42.0},
      {"-17", -17.0},
      {"1.5", 1.5},
      {"1E2", 100.0},
      {"100e-2", 1.0},
      {"9007199254740993", 9007199254740992.0},
      {"123456789012345678", 123456789012345680.0},
      {"0.1", 0.1},
      {"1.7976931348623157e308", max},
      {"1.7976931348623158e308", max},  // rounds down to the largest double
      {"-1.7976931348623157e308", -max},
      {"5e-324", 5e-324},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2e-324", 0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0},
      {"1e-99999999999999999999", 0.0},
      {"0e99999999999", 0.0},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    ASSERT_TRUE(v->is_number()) << c.text;
    EXPECT_EQ(v->number(), c.want) << c.text;
    EXPECT_EQ(std::signbit(v->number()), std::signbit(c.want)) << c.text;
  }
}

TEST(Parse, NumbersBeyondRangeFailAfterTheWholeTextIsValid) {
  EXPECT_EQ(ParseError("1e400"),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(ParseError("[1.7976931348623159e308]"),
            "json: cannot unmarshal number 1.7976931348623159e308 into Go value of type float64");
  EXPECT_EQ(ParseError("{\"a\":-1e400,\"b\":2e999}"),
            "json: cannot unmarshal number -1e400 into Go value of type float64");
  EXPECT_EQ(ParseError("12345678901234567890e300"),
            "json: cannot unmarshal number 12345678901234567890e300 into Go value of type float64");
  // A syntax error later in the text wins.
  EXPECT_EQ(ParseError("{\"a\":1e400,}"),
            "invalid character '}' looking for beginning of object key string");
  EXPECT_EQ(ParseError("[1e400"), "unexpected end of JSON input");
}

TEST(Parse, StringsDecodeEscapesAndReplaceInvalidBytes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u65e5")", "\xc3\xa9\xe6\x97\xa5"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},    // lone high surrogate
      {R"("\ude00x")", "\xef\xbf\xbdx"},  // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},  // not a pair: both stand alone
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe6\x97\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut sequence: one per byte
      {"\"\xc0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xef\xbf\xbd\"", "\xef\xbf\xbd"},  // a real U+FFFD stays
      {"\"\xf0\x9f\x98\x80\\n\"", "\xf0\x9f\x98\x80\n"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->string(), c.want) << c.text;
  }
}

TEST(Parse, ObjectsKeepTheLastDuplicateInKeyOrder) {
  auto v = Parse(R"({"b":1,"a":2,"b":{"x":1},"\u0061":3,"B":4,"é":5,"":6})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Encode(*v), R"({"":6,"B":4,"a":3,"b":{"x":1},"é":5})");
  // Many keys take the general sort.
  std::string text = "{";
  for (int i = 40; i >= 0; --i)
    text += "\"k" + std::to_string(i % 30) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  auto big = Parse(text);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->object().size(), 30u);
  EXPECT_EQ(big->object().Find("k0")->number(), 0.0);    // from i=30 and i=0: the later, 0
  EXPECT_EQ(big->object().Find("k10")->number(), 10.0);  // i=40 then i=10
  EXPECT_EQ(big->object().Find("k29")->number(), 29.0);
  std::string prev;
  for (const auto& [k, _] : big->object()) {
    EXPECT_LT(prev, k);
    prev = k;
  }
}

TEST(Parse, EscapedKeysAndContainersAfterAFailedText) {
  // A failed text leaves nothing behind for the next one.
  EXPECT_FALSE(Parse(R"([1,{"a":[2,{"b":)"));
  EXPECT_FALSE(Parse(R"({"a":1e999,"b":[1,2]})"));
  auto v = Parse(R"({"k\u00e9y":{"z":[1],"a":null},"x":[{"\u0062":2,"\u0061":{"c":[]}}]})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(Encode(*v), R"({"kéy":{"a":null,"z":[1]},"x":[{"a":{"c":[]},"b":2}]})");
}

TEST(Value, AssignmentFromInsideItself) {
  auto v = Parse(R"({"data":{"env":["prod",{"x":"y"}]}})");
  ASSERT_TRUE(v);
  *v = std::move(*v->object().Find("data"));
  EXPECT_EQ(Encode(*v), R"({"env":["prod",{"x":"y"}]})");
  *v = std::move(*v->object().Find("env"));  // an object replaced by its own array
  EXPECT_EQ(Encode(*v), R"(["prod",{"x":"y"}])");
  *v = std::move(v->array()[1]);  // and that array by its own object
  EXPECT_EQ(Encode(*v), R"({"x":"y"})");
  Value copy = Value(Array{Value("a"), *v});
  copy = copy.array()[1];
  EXPECT_EQ(Encode(copy), R"({"x":"y"})");
}

TEST(Object, SetFindEraseKeepKeysSorted) {
  Object o;
  o.Set("b", Value(1.0));
  o.Set("a", Value("x"));
  o.Set("\xc3\xa9", Value(true));
  o.Set("b", Value(2.0));
  EXPECT_EQ(Encode(Value(o)), R"({"a":"x","b":2,"é":true})");
  ASSERT_NE(o.Find("b"), nullptr);
  EXPECT_EQ(o.Find("b")->number(), 2.0);
  EXPECT_EQ(o.Find("c"), nullptr);
  EXPECT_TRUE(o.Erase("a"));
  EXPECT_FALSE(o.Erase("a"));
  EXPECT_EQ(o.size(), 2u);
}

TEST(Object, FindMemberPrefersTheExactKeyThenFoldsCase) {
  auto v = Parse(R"({"Name":1,"name":2,"NAME":3,"\u212aey":4,"pa\u017fs":5,"sort":6})");
  ASSERT_TRUE(v);
  const Object& o = v->object();
  struct Case {
    std::string_view name;
    const char* want;  // Encode of the member found; nullptr: none
  } cases[] = {
      // The exact key wins; else the first that folds, in ascending key order.
      {"name", "2"},
      {"Name", "1"},
      {"nAmE", "3"},
      {"SORT", "6"},
      // KELVIN SIGN folds onto k, LATIN SMALL LETTER LONG S onto s.
      {"key", "4"},
      {"KEY", "4"},
      {"pass", "5"},
      // Keys of another length never match.
      {"nam", nullptr},
      {"names", nullptr},
      {"pas", nullptr},
  };
  for (const Case& c : cases) {
    const Value* m = FindMember(o, c.name);
    if (!c.want) {
      EXPECT_EQ(m, nullptr) << c.name;
    } else {
      ASSERT_NE(m, nullptr) << c.name;
      EXPECT_EQ(Encode(*m), c.want) << c.name;
    }
  }
  EXPECT_FALSE(EqualFoldKey("s", "\xC5"));  // a cut-off long s is no letter
  EXPECT_FALSE(EqualFoldKey("a_b", "A-B"));
}

TEST(Value, KindNamesOfValuesAndOfTokens) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"null", "null"},     {"true", "bool"}, {"false", "bool"}, {"-1.5e3", "number"},
      {R"("x")", "string"}, {"[1]", "array"}, {"{}", "object"},
  };
  for (const auto& [text, want] : cases) {
    auto v = Parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(KindName(v->kind()), want) << text;
    EXPECT_EQ(KindName(TokenKind(text[0])), want) << text;
  }
}

TEST(Encode, StringsEscapeLikeTheServiceEncoder) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0b\x0c\x1f", 6), R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b\xe6\x97",
       R"("a\ufffdb\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Encode, NumbersInShortestForm) {
  struct Case {
    double d;
    std::string json, printed;
  };
  const std::vector<Case> cases = {
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1.0, "1", "1"},
      {-3.5, "-3.5", "-3.5"},
      {0.1, "0.1", "0.1"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
      {123456.0, "123456", "123456"},
      {999999.9, "999999.9", "999999.9"},
      {1e6, "1000000", "1e+06"},
      {1000001.0, "1000001", "1.000001e+06"},
      {1.7e9, "1700000000", "1.7e+09"},
      {9007199254740992.0, "9007199254740992", "9.007199254740992e+15"},
      {12345678901234567890.0, "12345678901234567000", "1.2345678901234567e+19"},
      {1e20, "100000000000000000000", "1e+20"},
      {1e21, "1e+21", "1e+21"},
      {-1.5e300, "-1.5e+300", "-1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {0.0001, "0.0001", "0.0001"},
      {0.00012, "0.00012", "0.00012"},
      {0.00009999999999999999, "0.00009999999999999999", "9.999999999999999e-05"},
      {1e-5, "0.00001", "1e-05"},
      {0.000001, "0.000001", "1e-06"},
      {1e-7, "1e-7", "1e-07"},
      {1.25e-9, "1.25e-9", "1.25e-09"},
      {6.62607015e-34, "6.62607015e-34", "6.62607015e-34"},
      {5e-324, "5e-324", "5e-324"},
      {1e-320, "1e-320", "1e-320"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.d), c.json) << c.json;
    EXPECT_EQ(Encode(Value(c.d)), c.json) << c.json;
    EXPECT_EQ(FormatFloatV(c.d), c.printed) << c.json;
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(FormatFloatV(inf), "+Inf");
  EXPECT_EQ(FormatFloatV(-inf), "-Inf");
  EXPECT_EQ(FormatFloatV(std::nan("")), "NaN");
  EXPECT_EQ(FormatNumber(inf), "null");  // JSON cannot spell it
}

TEST(Encode, RoundTripsAndPrintsNestedValues) {
  const std::string text =
      R"({"z":[1,"a",null,true,{"k":[]}],"e":{},"n":-0.5,"s":"x y","t":false,"l":[[],[{}]]})";
  auto v = Parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(
      Encode(*v),
      R"({"e":{},"l":[[],[{}]],"n":-0.5,"s":"x y","t":false,"z":[1,"a",null,true,{"k":[]}]})");
  EXPECT_EQ(Print(*v),
            "map[e:map[] l:[[] [map[]]] n:-0.5 s:x y t:false z:[1 a <nil> true map[k:[]]]]");
  std::string out = "prefix ";
  PrintTo(out, Value("text"));
  EXPECT_EQ(out, "prefix text");
  EXPECT_EQ(Print(Value()), "<nil>");
  EXPECT_EQ(Encode(Value()), "null");
}

TEST(Compact, DropsSpaceKeepsTextsAndEscapesHtml) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" { \"b\" : 1 , \"a\" : [ 1.50 , 1e2 , -0 ] } ", R"({"b":1,"a":[1.50,1e2,-0]})"},
      {"{\"url\":\"http://x/?a=1&b=<2>\"}", R"({"url":"http://x/?a=1\u0026b=\u003c2\u003e"})"},
      {R"("\u00e9 \/ \n")", R"("\u00e9 \/ \n")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"\"\xe9\"", "\"\xe9\""},
      {"null", "null"},
      {"\r\n[true,false]\t", "[true,false]"},
      {"1e400", "1e400"},
  };
  for (const auto& c : cases) {
    auto r = Compact(c.raw);
    ASSERT_TRUE(r) << c.raw << ": " << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(Compact("").error().message, "unexpected end of JSON input");
  EXPECT_EQ(Compact("{\"a\":1} {}").error().message, "invalid character '{' after top-level value");
  EXPECT_EQ(Compact("not json").error().message,
            "invalid character 'o' in literal null (expecting 'u')");
}

TEST(Writer, WritesMembersInCallerOrder) {
  Writer w;
  w.BeginObject()
      .Key("id")
      .Int(-9223372036854775807 - 1)
      .Key("name")
      .String("a<b>")
      .Key("ratio")
      .Number(0.25)
      .Key("ok")
      .Bool(true)
      .Key("none")
      .Null()
      .Key("config")
      .RawCompacted(R"({"k":"v"})")
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .String("x")
      .EndArray()
      .Key("data")
      .Value(Value(Object::FromSorted({{"a", Value(1e21)}})))
      .EndObject();
  EXPECT_EQ(w.Take(),
            R"({"id":-9223372036854775808,"name":"a\u003cb\u003e","ratio":0.25,"ok":true,)"
            R"("none":null,"config":{"k":"v"},"list":[1,{},[],"x"],"data":{"a":1e+21}})");
  Writer top;
  top.BeginArray().Null().Null().EndArray();
  EXPECT_EQ(top.out(), "[null,null]");
}

}  // namespace
}  // namespace json

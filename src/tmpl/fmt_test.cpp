// printf over template values: flags, widths, precisions, argument indexes and the error forms,
// checked against what Go's fmt prints for the same operands.
#include "tmpl/fmt.h"

#include <gtest/gtest.h>

#include <vector>

namespace tmpl {
namespace {

Value I(int64_t v) { return Value::Int(v); }
Value F(double v) { return Value::Float(v); }
Value S(std::string_view v) { return Value::StringView(v); }
Value B(bool v) { return Value::Bool(v); }
Value C(double re, double im) { return Value::Complex(re, im); }
Value U8(uint8_t v) { return Value::Uint8(v); }
const Value kNil;

std::string Fmt(std::string_view format, std::vector<Value> args) {
  std::string out;
  Sprintf(out, format, args);
  return out;
}

struct Case {
  const char* format;
  std::vector<Value> args;
  const char* want;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Fmt(c.format, c.args), c.want) << c.format;
}

TEST(Fmt, Strings) {
  Check({
      {"%5s|%-5s|%05s", {S("abc"), S("abc"), S("abc")}, "  abc|abc  |00abc"},
      {"%.5s|%.0s|%.4s", {S("abcdefgh"), S("日本語"), S("日本語日本語")}, "abcde||日本語日"},
      {"%2s|%5s", {S("\u263a"), S("啊啊")}, " ☺|   啊啊"},
      {"%q|%#q|%+q",
       {S("日本語"), S("日本語"), S("日本語")},
       "\"日本語\"|`日本語`|\"\\u65e5\\u672c\\u8a9e\""},
      {"%10q|%+10q|%-010q|%010q",
       {S("⌘"), S("⌘"), S("⌘"), S("⌘")},
       "       \"⌘\"|  \"\\u2318\"|\"⌘\"       |0000000\"⌘\""},
      {"%.1q|%10.1q", {S("日本語"), S("日本語")}, "\"日\"|       \"日\""},
      {"%#q|%#q", {S("\n"), S("a\tb")}, "\"\\n\"|`a\tb`"},
      {"%x|%X|% x|%#x|%# X|%.1x",
       {S("xyz"), S("xyz"), S("xyz"), S("xyz"), S("xyz"), S("日")},
       "78797a|78797A|78 79 7a|0x78797a|0X78 0X79 0X7A|e6"},
      {"%8x|%-8x|", {S("ab"), S("ab")}, "    6162|6162    |"},
      {"%v|%#v|%d", {S("a"), S("a"), S("a")}, "a|\"a\"|%!d(string=a)"},
  });
}

TEST(Fmt, Integers) {
  Check({
      {"%d|%+d|% d|%x|%X|%o|%#o|%O|%b|%#b",
       {I(-12345), I(5), I(5), I(255), I(255), I(8), I(8), I(8), I(-6), I(7)},
       "-12345|+5| 5|ff|FF|10|010|0o10|-110|0b111"},
      {"%.d|%6.0d|%06.0d|%#X", {I(0), I(0), I(0), I(0)}, "|      |      |0X0"},
      {"%010d|%010d|%+10d", {I(12345), I(-12345), I(12345)}, "0000012345|-000012345|    +12345"},
      {"%20.8d|%020.8d|%-20.8d|",
       {I(-1234), I(1234), I(1234)},
       "           -00001234|            00001234|00001234            |"},
      {"%-#20.8x|%-#20.8o|",
       {I(0x1234abc), I(01234)},
       "0x01234abc          |00001234            |"},
      {"%068d", {I(1)}, "00000000000000000000000000000000000000000000000000000000000000000001"},
      {"%c|%c|%c|%3c|%-3c|", {I(65), I(-1), I(0xDC80), I(0x2318), I(0x2318)}, "A|�|�|  ⌘|⌘  |"},
      {"%q|%q|%+q|%q", {I(0x263a), I(-1), I(0xff), I('\n')}, "'☺'|'�'|'\\u00ff'|'\\n'"},
      {"%U|%U|%#U|%#U|%#14.6U|%#-14.6U|",
       {I(0), I(-1), I('\n'), I(0x263a), I(0x2318), I(0x2318)},
       "U+0000|U+FFFFFFFFFFFFFFFF|U+000A|U+263A '☺'|  U+002318 '⌘'|U+002318 '⌘'  |"},
      {"%v|%#v|%d|%x", {U8(97), U8(97), U8(255), U8(255)}, "97|0x61|255|ff"},
      {"%t|%s", {I(1), I(1)}, "%!t(int=1)|%!s(int=1)"},
  });
}

TEST(Fmt, Floats) {
  Check({
      {"%v|%v|%v|%v|%v",
       {F(1e6), F(123456), F(1e-5), F(0.0001), F(-0.0)},
       "1e+06|123456|1e-05|0.0001|-0"},
      {"%+.3e|%+07.2f|%-07.2f|%+10.2f|% .3E|% .3g",
       {F(0), F(1), F(1), F(-1), F(-1), F(1)},
       "+0.000e+00|+001.00|1.00   |     -1.00|-1.000E+00| 1"},
      {"%e|%f|%g|%E|%G|%F",
       {F(1234.5678e3), F(1234.5678e-8), F(-1e-9), F(-7), F(1234.5678e3), F(1.5)},
       "1.234568e+06|0.000012|-1e-09|-7.000000E+00|1.2345678E+06|1.500000"},
      {"%#g|%#g|%#g|%#g|%#g",
       {F(1e-323), F(-1.0), F(123456.0), F(1234567.0), F(1230000.0)},
       "1.00000e-323|-1.00000|123456.|1.234567e+06|1.23000e+06"},
      {"%#.0f|%#.0e|%#.0x|%#.0g|%#.0g",
       {F(1), F(1), F(1), F(1), F(1100000.0)},
       "1.|1.e+00|0x1.p+00|1.|1.e+06"},
      {"%#.4g|%#.4g|%#.4g|%#.4g|%#9.4g",
       {F(0.012), F(0.0), F(123000.0), F(10.2), F(1)},
       "0.01200|0.000|1.230e+05|10.20|    1.000"},
      {"%x|%X|%+.3x|% .3X|%b",
       {F(3), F(-1.5), F(1), F(-1), F(1)},
       "0x1.8p+01|-0X1.8P+00|+0x1.000p+00|-0X1.000P+00|4503599627370496p-52"},
      {"%.0f|%.0f|%.0f|%.1f|%.2f", {F(0.5), F(1.5), F(2.5), F(0.05), F(1.005)}, "0|2|2|0.1|1.00"},
      {"%08.3f|%-8.3f|%+08.3f",
       {F(-3.14159), F(3.14159), F(3.14159)},
       "-003.142|3.142   |+003.142"},
      {"%d|%s|%q", {F(3), F(1.5), F(2)}, "%!d(float64=3)|%!s(float64=1.5)|%!q(float64=2)"},
      {"%.3f|%+.3g|%v|%#g|%8.2f",
       {C(1, 2), C(1, 2), C(-1, -2), C(1, 2), C(1, -2)},
       "(1.000+2.000i)|(+1+2i)|(-1-2i)|(1.00000+2.00000i)|(    1.00   -2.00i)"},
  });
}

TEST(Fmt, NilBoolAndTypes) {
  Check({
      {"%v|%10v|%-10v|%d|%T|%s",
       {kNil, kNil, kNil, kNil, kNil, kNil},
       "<nil>|     <nil>|<nil>     |%!d(<nil>)|<nil>|%!s(<nil>)"},
      {"%t|%v|%6t|%d", {B(true), B(false), B(false), B(true)}, "true|false| false|%!d(bool=true)"},
      {"%T|%T|%T|%T|%T|%10T|%.3T",
       {I(1), F(1), S(""), B(true), C(0, 1), U8(1), F(1)},
       "int|float64|string|bool|complex128|     uint8|flo"},
  });
}

TEST(Fmt, Containers) {
  auto v = json::Parse(R"([1, "a", null, [2, true], {"k": "v", "a": [1.5]}])");
  ASSERT_TRUE(v);
  Value list = Value::List(v->array().data(), v->array().size(), v->array().size());
  Value map = Value::Map(&v->array()[4].object());
  Check({
      {"%v", {list}, "[1 a <nil> [2 true] map[a:[1.5] k:v]]"},
      {"%#v",
       {list},
       "[]interface {}{1, \"a\", interface {}(nil), []interface {}{2, true}, "
       "map[string]interface {}{\"a\":[]interface {}{1.5}, \"k\":\"v\"}}"},
      {"%d",
       {list},
       "[%!d(float64=1) %!d(string=a) <nil> [%!d(float64=2) %!d(bool=true)] "
       "map[%!d(string=a):[%!d(float64=1.5)] %!d(string=k):%!d(string=v)]]"},
      {"%6.2f|%x|%q",
       {map, map, map},
       "map[%!f(string=     a):[  1.50] %!f(string=     k):%!f(string=     v)]|"
       "map[61:[0x1.8p+00] 6b:76]|map[\"a\":[%!q(float64=1.5)] \"k\":\"v\"]"},
      {"%T|%T", {list, map}, "[]interface {}|map[string]interface {}"},
      {"%s", {Value::List(nullptr, 0, 0)}, "[]"},
  });
  // Flags apply to every element, and formatting one element leaves them intact for the next.
  auto nums = json::Parse(R"([10, -10.5, "x", true])");
  ASSERT_TRUE(nums);
  Value elems = Value::List(nums->array().data(), 4, 4);
  Check({
      {"%06v|%-6v|%+v",
       {elems, elems, elems},
       "[000010 -010.5 00000x 00true]|[10     -10.5  x      true  ]|[10 -10.5 x true]"},
      {"%+.1f", {elems}, "[+10.0 -10.5 %!f(string=x) %!f(bool=true)]"},
  });
  EXPECT_EQ(Fmt("%p", {list}).substr(0, 2), "0x");
  EXPECT_EQ(Fmt("%p|%w", {S("s"), list}),
            "%!p(string=s)|%!w([]interface {}=[1 a <nil> [2 true] map[a:[1.5] k:v]])");
}

TEST(Fmt, MalformedFormatsAndArgumentErrors) {
  Check({
      {"%d %d", {I(1)}, "1 %!d(MISSING)"},
      {"x", {I(1), S("s"), B(true), kNil}, "x%!(EXTRA int=1, string=s, bool=true, <nil>)"},
      {"%", {}, "%!(NOVERB)"},
      {"%!", {}, "%!!(MISSING)"},
      {"%z", {I(1)}, "%!z(int=1)"},
      {"%[2]d %[1]d %d", {I(1), I(2)}, "2 1 2"},
      {"%[2]d %d", {I(1), I(2)}, "2 %!d(MISSING)"},
      {"%[3]s|%[0]d|%[x]d|%[1", {S("a")}, "%!s(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|%!(NOVERB)"},
      {"%[3]*d", {I(1), I(2), I(3)}, "%!d(MISSING)"},
      {"%[2]*[1]d", {I(12), I(5)}, "   12"},
      {"%*d|%-*d|%*d|", {I(5), I(1), I(5), I(1), I(-5), I(1)}, "    1|1    |1    |"},
      {"%*d", {F(3), I(1)}, "%!(BADWIDTH)1"},
      {"%.*f|%.*d", {I(2), F(3.14159), I(-1), I(5)}, "3.14|%!(BADPREC)5"},
      {"%*d", {I(10000000), I(1)}, "%!(BADWIDTH)1"},
      {"%99999999d", {I(1)}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%.", {F(1)}, "%!.(float64=1)"},
      {"%-", {}, "%!(NOVERB)"},
      {"%☺", {I(1)}, "%!☺(int=1)"},
      {"100%%|%5%|%-%", {}, "100%|%|%"},
  });
  std::string out;
  std::vector<Value> args{I(1), I(2), S("a"), I(3), S("b"), S("c"), kNil, I(4)};
  Sprint(out, args);
  EXPECT_EQ(out, "1 2a3bc<nil> 4");
  out.clear();
  Sprintln(out, args);
  EXPECT_EQ(out, "1 2 a 3 b c <nil> 4\n");
}

}  // namespace
}  // namespace tmpl

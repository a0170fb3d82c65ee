// Behaviour of the template engine beyond the recorded render cases: parse errors, scoping,
// control flow, and the limits that keep hostile templates and data from exhausting the stack,
// memory or time.
#include "tmpl/tmpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/small_stack.h"
#include "tmpl/exec.h"
#include "tmpl/parse.h"

namespace tmpl {
namespace {

json::Object Data() {
  auto v = json::Parse(R"({"status":"ok","repo":{"name":"api","owner":{"login":"alice"}},
    "count":3,"zero":0,"nil":null,"tags":["a","b","c"],"empty":[],
    "m":{"b":2,"a":1},"ll":[[1,2],[3]]})");
  return v->object();
}

// Output of the template, or "ERR: " + the error text.
std::string Render(std::string_view text, const json::Object& data = Data()) {
  auto t = Template::Parse("notify", text);
  if (!t) return "ERR: " + t.error().message;
  auto out = t->Execute(data);
  if (!out) return "ERR: " + out.error().message;
  return *out;
}

struct Case {
  const char* text;
  const char* want;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

TEST(Parse, ErrorsCarryTheLineOfTheOffendingToken) {
  Check({
      {"a\nb\n{{.x", "ERR: template: notify:3: unclosed action"},
      {"{{.x\n\n", "ERR: template: notify:3: unclosed action started at notify:1"},
      {"{{`abc}}", "ERR: template: notify:1: unterminated raw quoted string"},
      {"{{'a}}", "ERR: template: notify:1: unterminated character constant"},
      {"{{''}}", "ERR: template: notify:1: invalid syntax"},
      {"{{$x := 1}}{{$x :}}", "ERR: template: notify:1: expected :="},
      {"{{3x}}", "ERR: template: notify:1: bad number syntax: \"3x\""},
      {"{{089}}", "ERR: template: notify:1: integer overflow: \"089\""},
      {"{{99999999999999999999}}",
       "ERR: template: notify:1: integer overflow: \"99999999999999999999\""},
      {"{{1_}}", "ERR: template: notify:1: illegal number syntax: \"1_\""},
      {"{{0x}}", "ERR: template: notify:1: illegal number syntax: \"0x\""},
      // A complex literal is scanned into two float texts, then each is converted; the first
      // conversion that fails is the error.
      {"{{--1i}}", "ERR: template: notify:1: strconv.ParseFloat: parsing \"-\": invalid syntax"},
      {"{{0x1+1i}}",
       "ERR: template: notify:1: strconv.ParseFloat: parsing \"0x1\": invalid syntax"},
      {"{{1__0+1i}}",
       "ERR: template: notify:1: strconv.ParseFloat: parsing \"1__0\": invalid syntax"},
      {"{{1e400+1i}}",
       "ERR: template: notify:1: strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"{{1-1e400i}}",
       "ERR: template: notify:1: strconv.ParseFloat: parsing \"-1e400\": value out of range"},
      {"{{0x1p4+1i}}",
       "ERR: template: notify:1: strconv.ParseFloat: parsing \"0x1p4\": invalid syntax"},
      {"{{+i+1i}}", "ERR: template: notify:1: strconv.ParseFloat: parsing \"+i\": invalid syntax"},
      {"{{1+i}}", "ERR: template: notify:1: syntax error scanning complex number"},
      {"{{0o1+1i}}", "ERR: template: notify:1: syntax error scanning complex number"},
      {"{{if 1}}{{else}}{{else}}{{end}}", "ERR: template: notify:1: expected end; found {{else}}"},
      {"{{end}}", "ERR: template: notify:1: unexpected {{end}}"},
      {"{{$a, $b := 1}}", "ERR: template: notify:1: too many declarations in command"},
      {"{{range $a, $b, := .tags}}{{end}}",
       "ERR: template: notify:1: too many declarations in range"},
      {"{{define \"a\"}}{{else}}{{end}}",
       "ERR: template: notify:1: unexpected {{else}} in define clause"},
      {"{{block \"a\" .}}{{else}}{{end}}",
       "ERR: template: notify:1: unexpected {{else}} in block clause"},
      {"{{if 1}}{{define \"a\"}}{{end}}{{end}}",
       "ERR: template: notify:1: unexpected <define> in command"},
      {"{{break 1}}", "ERR: template: notify:1: unexpected \"1\" in {{break}}"},
      {"{{print 1 | 3}}", "ERR: template: notify:1: non executable command in pipeline stage 2"},
      {"{{\"a\\xzz\"}}", "ERR: template: notify:1: invalid syntax"},
      {"{{print \"abcdefghijklmnop\" =}}", "ERR: template: notify:1: unexpected \"=\" in operand"},
      {"{{\"abcdefghijklmnop\" \"x\" , }}", "ERR: template: notify:1: unexpected \",\" in operand"},
      {"{{template .abcdefghijklmno}}",
       "ERR: template: notify:1: unexpected \".abcdefghi\"... in template clause"},
      // Newlines inside a comment count for later lines.
      {"{{/*\n\n*/}}\n{{if}}", "ERR: template: notify:4: missing value for if"},
  });
}

TEST(Parse, DefinitionsAndBlocks) {
  Check({
      {"{{define \"b\"}}{{end}}{{block \"b\" .status}}[{{.}}]{{end}}", "[ok]"},
      {"{{block \"b\" .status}}[{{.}}]{{end}}{{define \"b\"}} \n {{end}}", "[ok]"},
      {"{{block \"b\" .}}B{{end}}{{define \"b\"}}D{{end}}",
       "ERR: template: notify:1: template: multiple definition of template \"b\""},
      // The whole text may consist of definitions; the one named like the template runs.
      {"{{define \"notify\"}}N{{.status}}{{end}}  ", "Nok"},
      {"{{define \"notify\"}}N{{end}}X",
       "ERR: template: notify:1: template: multiple definition of template \"notify\""},
      {"{{define `raw\\n`}}R{{end}}{{template \"raw\\\\n\"}}", "R"},
  });
}

TEST(Exec, VariablesAreScopedToTheirBlock) {
  Check({
      {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"{{$x := 1}}{{with $x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"{{$x := 0}}{{range .tags}}{{$x = .}}{{end}}{{$x}}", "c"},
      {"{{range $i, $e := .tags}}{{$i}}{{$e}}{{end}}", "0a1b2c"},
      {"{{$i := 9}}{{$e := 8}}{{range $i, $e = .tags}}{{end}}{{$i}}{{$e}}", "2c"},
      {"{{range $k, $v := .m}}{{$k}}={{$v}};{{end}}", "a=1;b=2;"},
      {"{{define \"t\"}}{{$}}{{end}}{{$x := 1}}{{template \"t\" $x}}", "1"},
      {"{{template \"t\" $y := .status}}{{$y}}{{define \"t\"}}[{{.}}]{{end}}", "[ok]ok"},
      {"{{if $v := .nil}}y{{else}}{{$v}}{{end}}", "<no value>"},
      {"{{$n := .nil}}{{$n.x}}",
       "ERR: template: notify:1:18: executing \"notify\" at <$n.x>: nil data; no entry for key "
       "\"x\""},
  });
}

TEST(Exec, ControlFlow) {
  Check({
      {"{{range .ll}}{{range .}}{{if eq . 2.0}}{{break}}{{end}}{{.}}{{end}};{{end}}", "1;3;"},
      {"{{range .tags}}{{with .}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}{{end}}", "ac"},
      {"{{range $i, $e := .tags}}{{if $i}},{{end}}{{$e}}{{end}}", "a,b,c"},
      {"{{range .empty}}x{{else}}{{.status}}{{end}}", "ok"},
      {"{{range $x := .empty}}{{else}}{{$x}}{{end}}", "[]"},
      {"{{if .zero}}a{{else if .empty}}b{{else if .tags}}c{{end}}", "c"},
      {"{{range 3}}x{{end}}",
       "ERR: template: notify:1:8: executing \"notify\" at <3>: range can't iterate over 3"},
      {"{{and 1 0 (index .tags 9)}}", "0"},
      {"{{or 0 \"\" .tags}}", "[a b c]"},
      {"{{1 | or}}|{{or nil}}|{{0 | and 1}}", "1|<no value>|0"},
  });
}

TEST(Exec, BuiltinsFollowGoReflectionRules) {
  Check({
      {"{{index .ll 0 1}}", "2"},
      {"{{index .repo \"owner\" \"login\"}}", "alice"},
      {"{{index .tags 3}}",
       "ERR: template: notify:1:2: executing \"notify\" at <index .tags 3>: error calling index: "
       "reflect: slice index out of range"},
      {"{{index .repo \"nope\" \"x\"}}",
       "ERR: template: notify:1:2: executing \"notify\" at <index .repo \"nope\" \"x\">: error "
       "calling index: index of nil pointer"},
      {"{{slice .tags 1 2 3}}|{{slice (slice .tags 0 1 2) 0 2}}", "[b]|[a b]"},
      {"{{slice .tags .zero}}",
       "ERR: template: notify:1:2: executing \"notify\" at <slice .tags .zero>: error calling "
       "slice: cannot index slice/array with type interface {}"},
      {"{{len nil}}",
       "ERR: template: notify:1:2: executing \"notify\" at <len nil>: error calling len: reflect: "
       "call of reflect.Value.Type on zero Value"},
      {"{{len .m}}|{{len \"日本\"}}", "2|6"},
      {"{{eq .nil .nil}}|{{eq .tags .nil}}|{{eq 1 2 1}}|{{eq (index \"a\" 0) 97}}",
       "true|false|true|true"},
      {"{{eq .m .m}}",
       "ERR: template: notify:1:2: executing \"notify\" at <eq .m .m>: error calling eq: "
       "non-comparable type map[a:%!s(float64=1) b:%!s(float64=2)]: map[string]interface {}"},
      {"{{eq .tags .m}}",
       "ERR: template: notify:1:2: executing \"notify\" at <eq .tags .m>: error calling eq: "
       "non-comparable types [a b c]: []interface {}, map[string]interface {}: map[a:1 b:2]"},
      {"{{lt 1i 2i}}",
       "ERR: template: notify:1:2: executing \"notify\" at <lt 1i 2i>: error calling lt: invalid "
       "type for comparison"},
      {"{{le 2 2}}|{{gt 3 2}}|{{ge \"a\" \"b\"}}|{{ne .status \"ok\"}}", "true|true|false|false"},
      {"{{call .tags}}",
       "ERR: template: notify:1:2: executing \"notify\" at <call .tags>: error calling call: "
       "non-function of type []interface {}"},
      {"{{html .nil 1}}|{{html 1 2}}|{{js \"\\x01\\u2028<\"}}|{{urlquery \"a b\" 3}}",
       "&lt;no value&gt;1|1 2|\\u0001\\u2028\\u003C|a+b3"},
      {"{{printf $x := .nil}}", "ERR: template: notify:1: undefined variable \"$x\""},
      {"{{$x := .nil}}{{printf $x}}",
       "ERR: template: notify:1:23: executing \"notify\" at <$x>: invalid value; expected string"},
      {"{{printf nil}}",
       "ERR: template: notify:1:9: executing \"notify\" at <nil>: cannot assign nil to string"},
      {"{{printf .count}}",
       "ERR: template: notify:1:9: executing \"notify\" at <.count>: wrong type for value; "
       "expected string; got float64"},
      {"{{(nil).x}}",
       "ERR: template: notify:1:3: executing \"notify\" at <nil>: nil is not a command"},
      {"{{(.nil).x}}",
       "ERR: template: notify:1:3: executing \"notify\" at <.nil>: nil data; no entry for key "
       "\"x\""},
      {"{{(.tags).x}}",
       "ERR: template: notify:1:3: executing \"notify\" at <.tags>: can't evaluate field x in "
       "type []interface {}"},
      {"{{9223372036854775808}}",
       "ERR: template: notify:1:2: executing \"notify\" at <9223372036854775808>: "
       "9223372036854775808 overflows int"},
      {"{{0x1F}} {{-0x1E}} {{'\\n'}} {{1e3}} {{0b11}} {{0o17}} {{017}} {{1_000}} {{2i}}",
       "31 -30 10 1000 3 15 15 1000 (0+2i)"},
      {"{{1.5-2i}} {{0x1P4+1i}} {{1_0+1e-1i}}", "(1.5-2i) (16+1i) (10+0.1i)"},
  });
}

// Each option against the default, on the same templates: a missing key as nil, and whole
// numbers of the data printed as their digits.
TEST(Exec, OptionsChangeOnlyWhatTheyName) {
  auto data = json::Parse(R"({"labels":{"a":"x"},"id":1234567890,"big":1e6,"neg":-42,"frac":2.5,
    "below":9007199254740991,"limit":9007199254740992,"list":[1000000,0.5],"m":{"n":3e9}})");
  ASSERT_TRUE(data);
  struct OptionCase {
    const char* text;
    const char* off;
    const char* on;
  };
  auto check = [&](const ExecOptions& on, const std::vector<OptionCase>& cases) {
    for (const OptionCase& c : cases) {
      auto t = Template::Parse("notify", c.text);
      ASSERT_TRUE(t) << t.error().message;
      for (bool enabled : {false, true}) {
        auto out = t->Execute(data->object(), enabled ? on : ExecOptions{});
        EXPECT_EQ(out ? *out : "ERR: " + out.error().message, enabled ? c.on : c.off)
            << c.text << (enabled ? " (on)" : " (off)");
      }
    }
  };
  check(ExecOptions{.missing_key_zero = true},
        {
            {"{{.labels.service}}",
             "ERR: template: notify:1:9: executing \"notify\" at <.labels.service>: map has no "
             "entry for key \"service\"",
             "<no value>"},
            {"{{with .labels.service}}{{.}}{{else}}none{{end}}|{{if .nope}}y{{else}}n{{end}}",
             "ERR: template: notify:1:14: executing \"notify\" at <.labels.service>: map has no "
             "entry for key \"service\"",
             "none|n"},
            {"{{printf \"%s|%v\" .nope .nope}}|{{index .labels \"service\"}}|{{.labels.a}}",
             "ERR: template: notify:1:17: executing \"notify\" at <.nope>: map has no entry for "
             "key \"nope\"",
             "%!s(<nil>)|<nil>|<no value>|x"},
            {"{{.nope.deeper}}",
             "ERR: template: notify:1:7: executing \"notify\" at <.nope.deeper>: map has no entry "
             "for key \"nope\"",
             "ERR: template: notify:1:7: executing \"notify\" at <.nope.deeper>: nil pointer "
             "evaluating interface {}.deeper"},
        });
  check(ExecOptions{.exact_integers = true},
        {
            {"{{.id}} {{.big}} {{.neg}} {{.frac}}", "1.23456789e+09 1e+06 -42 2.5",
             "1234567890 1000000 -42 2.5"},
            {"{{.below}} {{.limit}}", "9.007199254740991e+15 9.007199254740992e+15",
             "9007199254740991 9.007199254740992e+15"},
            {"{{print .id .big}}|{{println .id}}|{{.list}}|{{.m}}",
             "1.23456789e+09 1e+06|1.23456789e+09\n|[1e+06 0.5]|map[n:3e+09]",
             "1234567890 1000000|1234567890\n|[1000000 0.5]|map[n:3000000000]"},
            {"{{printf \"%v|%d|%012d|%g|%T|%d\" .id .id .id .id .id .frac}}",
             "1.23456789e+09|%!d(float64=1.23456789e+09)|%!d(float64=1.23456789e+09)|"
             "1.23456789e+09|float64|%!d(float64=2.5)",
             "1234567890|1234567890|001234567890|1.23456789e+09|float64|%!d(float64=2.5)"},
            {"{{urlquery .id}}|{{html .big}}", "1.23456789e%2B09|1e+06", "1234567890|1000000"},
            // Literals of the template and comparisons stay float64.
            {"{{1e6}}|{{eq .big 1e6}}|{{lt .id 2e9}}", "1e+06|true|true", "1e+06|true|true"},
        });
}

// The recorded cases come from one release of the reference language (the one with break and
// continue but no range over integers); these are the places where a later release differs.
TEST(OneRelease, ControlFlowParsingAndCharacterClassesFollowThatRelease) {
  Check({
      // A break in a range's else ends that range statement; a continue there goes on with the
      // enclosing loop; both also from inside an if or with nested in the else.
      {"{{range .tags}}{{range $.empty}}{{else}}{{break}}{{end}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range .tags}}{{range $.empty}}{{else}}{{continue}}{{end}}[{{.}}]{{end}}", ""},
      {"{{range .tags}}{{range $.empty}}{{else}}{{if eq . \"b\"}}{{break}}{{end}}-{{end}}[{{.}}]"
       "{{end}}",
       "-[a][b]-[c]"},
      {"{{range .tags}}{{range $.empty}}{{else}}{{with .}}{{if eq . \"b\"}}{{continue}}{{end}}"
       "{{end}}{{end}}[{{.}}]{{end}}",
       "[a][c]"},
      {"{{range .tags}}{{range $.ll}}{{range $.empty}}{{else}}{{break}}{{end}}-{{end}}{{.}}{{end}}",
       "--a--b--c"},
      {"{{range .tags}}{{$x := .}}{{range $.empty}}{{else}}{{$y := 1}}{{break}}{{end}}{{$x}}"
       "{{end}}",
       "abc"},
      // Identifiers, js and quoting use the Unicode 13.0.0 classes: U+0877 and U+088D were
      // assigned later.
      {"{{.\u0877}}", "ERR: template: notify:1: bad character U+0877"},
      {"{{js \"\\u088d\"}}|{{printf \"%q|%#U\" \"\\u088d\" 0x88d}}", "\\u088D|\"\\u088d\"|U+088D"},
      {"{{$\u0886 := 1}}", "ERR: template: notify:1: bad character U+0886"},
      // %w outside an error-wrapping call keeps + and # as plain flags.
      {"{{printf \"%+w|%#w|%#w|%+w\" 7.0 \"s\" 1.5 7}}",
       "%!w(float64=+7)|%!w(string=s)|%!w(float64=1.50000)|%!w(int=+7)"},
      // An unmatched ')' is named in the parser's context.
      {"{{true)}}", "ERR: template: notify:1: unexpected \")\" in command"},
      {"{{(1))}}", "ERR: template: notify:1: unexpected \")\" in command"},
      {"{{if true)}}{{end}}", "ERR: template: notify:1: unexpected \")\" in if"},
      {"{{template \"abcdefghijklmnop\" ) }}",
       "ERR: template: notify:1: unexpected \")\" in template clause"},
      {"{{range .tags}}{{break)}}{{end}}",
       "ERR: template: notify:1: unexpected \")\" in {{break}}"},
      {"{{if 1}}{{end)}}", "ERR: template: notify:1: unexpected \")\" in end"},
      // {{else with}} does not exist yet.
      {"{{with .a}}A{{else with .b}}B{{end}}",
       "ERR: template: notify:1: unexpected <with> in else"},
      {"{{if 1}}{{else with 1}}{{end}}", "ERR: template: notify:1: unexpected <with> in else"},
      {"{{range .tags}}{{else with 1}}{{end}}",
       "ERR: template: notify:1: unexpected <with> in else"},
      {"{{else with .b}}", "ERR: template: notify:1: unexpected <with> in else"},
  });
}

using testsupport::OnSmallStack;

TEST(Limits, EndlessRecursionStopsAtGoDepthWithoutUsingTheStack) {
  std::string got;
  OnSmallStack(512 << 10, [&] {
    got =
        Render("{{define \"r\"}}{{with .}}{{template \"r\" .}}{{end}}{{end}}{{template \"r\" .}}");
  });
  EXPECT_EQ(got,
            "ERR: template: notify:1:35: executing \"r\" at <{{template \"r\" .}}>: exceeded "
            "maximum template depth (100000)");
}

TEST(Limits, DeeplyNestedDataPrintsWithoutUsingTheStack) {
  std::string deep = "{\"d\":" + std::string(9000, '[') + std::string(9000, ']') + "}";
  auto v = json::Parse(deep);
  ASSERT_TRUE(v) << v.error().message;
  std::string got;
  OnSmallStack(512 << 10, [&] { got = Render("{{.d}}{{printf \"%#v\" .d | len}}", v->object()); });
  // %#v writes "[]interface {}{" and "}" per level.
  EXPECT_EQ(got, std::string(9000, '[') + std::string(9000, ']') + "144000");
}

// Nesting is counted in the text: an else-if chain is one level however many arms it has, and
// a definition's body nests from 0 like the text around it.
TEST(Limits, NestingOfParenthesesAndBlocksIsBounded) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  auto parens = [&](int n) { return "{{" + repeat("(", n) + "1" + repeat(")", n) + "}}"; };
  auto ifs = [&](int n) { return repeat("{{if 1}}", n) + "x" + repeat("{{end}}", n); };
  auto chain = [&](int arms) {
    return "{{if 0}}" + repeat("{{else if 0}}", arms - 2) + "{{else if 1}}x{{end}}";
  };
  auto chains = [&](int n) {
    return repeat("{{if 0}}{{else if 1}}", n) + "x" + repeat("{{end}}", n);
  };
  auto defined = [&](int n) { return "{{define \"d\"}}" + ifs(n) + "{{end}}{{template \"d\"}}"; };
  auto block = [&](int n) { return "{{block \"b\" 1}}" + ifs(n - 1) + "{{end}}"; };
  const std::string too_deep = "ERR: template: notify:1: max nesting depth exceeded";
  struct Case {
    const char* what;
    std::function<std::string(int)> text;
    std::string at_limit, beyond;
  };
  const Case cases[] = {
      {"parentheses", parens, "1", "ERR: template: notify:1: max expression depth exceeded"},
      {"ifs", ifs, "x", too_deep},
      {"one else-if chain", chain, "x", "x"},
      {"nested else-if chains", chains, "x", too_deep},
      {"ifs in a definition", defined, "x", too_deep},
      {"ifs in a block", block, "x", too_deep},
  };
  static_assert(kMaxParenDepth == 1000 && kMaxControlDepth == 1000);
  // Parsing, evaluating and printing (in an error) the deepest texts fit a small thread stack,
  // whatever the build's frame sizes.
  OnSmallStack(256 << 10, [&] {
    for (const Case& c : cases) {
      EXPECT_EQ(Render(c.text(999)), c.at_limit) << c.what;
      EXPECT_EQ(Render(c.text(1000)), c.at_limit) << c.what;
      EXPECT_EQ(Render(c.text(1001)), c.beyond) << c.what;
    }
    std::string deep = parens(kMaxParenDepth - 1);
    std::string got = Render("{{len " + deep.substr(2, deep.size() - 4) + "}}");
    EXPECT_TRUE(got.ends_with("))>: error calling len: len of type int")) << got.substr(0, 80);
  });
}

std::string RunWithLimits(std::string_view text, const ExecLimits& limits) {
  Arena arena;
  TreeSet trees;
  std::string error;
  if (!ParseTemplates("notify", text, arena, trees, &error)) return "ERR: " + error;
  json::Object data = Data();
  ExecInput in{"notify", text, &trees, trees.at("notify"), &data, {}};
  std::string out;
  if (!ExecuteTree(in, limits, &out, &error)) return "ERR: " + error;
  return out;
}

TEST(Limits, OutputAndWorkAreCapped) {
  ExecLimits limits;
  limits.max_output = 100;
  EXPECT_EQ(RunWithLimits("{{range .tags}}{{printf \"%40s\" .}}{{end}}", limits),
            "ERR: template: notify: output exceeds the limit of 100 bytes");
  limits = ExecLimits{};
  limits.max_steps = 10000;
  std::string nested;  // 3^9 iterations
  for (int i = 0; i < 9; ++i) nested += "{{range $.tags}}";
  nested += "x";
  for (int i = 0; i < 9; ++i) nested += "{{end}}";
  EXPECT_EQ(RunWithLimits(nested, limits),
            "ERR: template: notify: execution exceeds the limit of 10000 steps");
  limits = ExecLimits{};
  limits.max_output = 1000;
  EXPECT_EQ(RunWithLimits("{{$s := \"ab\"}}{{range .tags}}{{range $.tags}}{{$s = printf \"%s%s\" "
                          "$s $s}}{{end}}{{end}}{{len $s}}",
                          limits),
            "ERR: template: notify: a string result exceeds the limit of 1000 bytes");
  EXPECT_EQ(RunWithLimits("{{html (printf \"%999s\" \"<\")}}", limits),
            "ERR: template: notify: a string result exceeds the limit of 1000 bytes");
  // Large printf widths are fine up to fmt's own bound, then the verb is malformed.
  EXPECT_EQ(Render("{{printf \"%9999999d\" 1 | len}}"), "9999999");
  EXPECT_EQ(Render("{{printf \"%99999999d\" 1}}"), "%!(NOVERB)%!(EXTRA int=1)");
}

}  // namespace
}  // namespace tmpl

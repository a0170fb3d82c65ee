// Data-driven check of template rendering against tests/data/golden/render.jsonl (every case:
// output or exact error text) and printed_form.jsonl (what {{.field}} inserts).
#include "engine/renderer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/golden.h"

namespace engine {
namespace {

using testsupport::golden::Bytes;
using testsupport::golden::ReadCases;

const json::Value* Field(const json::Object& c, const std::string& name) { return c.Find(name); }

// The data map the json parse mode makes of a body: the "data" object when there is one, else
// every top-level member but "event".
json::Object DataMap(const json::Object& body) {
  if (const json::Value* d = body.Find("data"); d != nullptr && d->is_object()) return d->object();
  json::Object out = body;
  out.Erase("event");
  return out;
}

TEST(RendererGolden, RenderCases) {
  std::vector<json::Object> cases = ReadCases("render.jsonl");
  ASSERT_FALSE(cases.empty());
  Renderer r;
  std::map<std::string, int> failures;
  for (const json::Object& c : cases) {
    std::string name = Field(c, "name")->string();
    SCOPED_TRACE(name);
    auto body = json::Parse(Bytes(c, "body"));
    ASSERT_TRUE(body && body->is_object());
    json::Object data = DataMap(body->object());
    auto got = r.Render(Field(c, "template")->string(), data);
    bool ok;
    if (const json::Value* err = Field(c, "error")) {
      ok = !got && got.error().message == err->string();
      EXPECT_FALSE(got) << "expected error " << err->string() << "\ngot output "
                        << (got ? *got : "");
      if (!got) {
        EXPECT_EQ(got.error().message, err->string());
      }
    } else {
      std::string want = Bytes(c, "output");
      ok = got && *got == want;
      EXPECT_TRUE(got) << got.error().message;
      if (got) {
        EXPECT_EQ(*got, want);
      }
    }
    if (!ok) ++failures[Field(c, "group")->string()];
  }
  for (const auto& [group, n] : failures) ADD_FAILURE() << group << ": " << n << " failing";
}

TEST(RendererGolden, InsertedForms) {
  std::vector<json::Object> cases = ReadCases("printed_form.jsonl");
  ASSERT_FALSE(cases.empty());
  Renderer r;
  for (const json::Object& c : cases) {
    std::string name = Field(c, "name")->string();
    SCOPED_TRACE(name);
    auto body = json::Parse(Bytes(c, "body"));
    ASSERT_TRUE(body && body->is_object());
    json::Object data = DataMap(body->object());
    const std::string& field = Field(c, "field")->string();
    // index reaches every key, identifier or not, and inserts exactly what {{.field}} does.
    std::string quoted = json::Encode(json::Value(field));
    auto got = r.Render("{{index . " + quoted + "}}", data);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, Field(c, "inserted")->string());
    // The template printer and the shared printed form agree on every value but null.
    const json::Value* v = data.Find(field);
    ASSERT_NE(v, nullptr);
    if (!v->is_null()) {
      EXPECT_EQ(*got, json::Print(*v));
      EXPECT_EQ(Field(c, "printed")->string(), json::Print(*v));
    }
  }
}

TEST(Renderer, DocExamples) {
  Renderer r;
  json::Object repo;
  repo.Set("name", json::Value("api"));
  json::Object data;
  data.Set("status", json::Value("ok"));
  data.Set("repo", json::Value(std::move(repo)));
  auto out = r.Render("Build {{.status}} for {{.repo.name}}", data);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "Build ok for api");

  data.Erase("status");
  out = r.Render("Build {{.status}} for {{.repo.name}}", data);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "execute template: template: notify:1:8: executing \"notify\" at <.status>: map has "
            "no entry for key \"status\"");

  out = r.Render("{{.my-key}}", data);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "parse template: template: notify:1: bad character U+002D '-'");
}

// The options reach every execution, of a template parsed before as well as of a new one.
TEST(Renderer, AppliesItsExecutionOptions) {
  auto data = json::Parse(R"({"id":1234567890})");
  ASSERT_TRUE(data);
  Renderer plain;
  Renderer lenient(tmpl::ExecOptions{.missing_key_zero = true, .exact_integers = true});
  for (int round = 0; round < 2; ++round) {
    auto out = lenient.Render("{{.id}} {{.service}}", data->object());
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "1234567890 <no value>");
    out = plain.Render("{{.id}} {{.service}}", data->object());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message,
              "execute template: template: notify:1:10: executing \"notify\" at <.service>: map "
              "has no entry for key \"service\"");
  }
}

// Parsed templates are kept by their exact text: a text that differs by one byte is another
// template, a broken one fails alike each time, and entries pushed out while other threads
// still execute them stay valid.
TEST(Renderer, ReusesParsedTemplatesByTheirText) {
  Renderer r;
  json::Object data;
  data.Set("n", json::Value(7.0));
  struct Case {
    std::string text, want;
  };
  std::vector<Case> cases = {
      {"n={{.n}}", "n=7"},
      {"n={{.n}} ", "n=7 "},
      {"{{.n", "parse template: template: notify:1: unclosed action"},
      {"{{.missing}}",
       "execute template: template: notify:1:2: executing \"notify\" at "
       "<.missing>: map has no entry for key \"missing\""},
  };
  for (size_t i = 0; i < Renderer::kMaxCachedTemplates + 8; ++i) {
    cases.push_back({"#" + std::to_string(i) + " {{.n}}", "#" + std::to_string(i) + " 7"});
  }
  auto check = [&](const Case& k) {
    auto out = r.Render(k.text, data);
    EXPECT_EQ(out ? *out : out.error().message, k.want) << k.text;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < cases.size(); ++i) check(cases[(i * (t + 1)) % cases.size()]);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace engine

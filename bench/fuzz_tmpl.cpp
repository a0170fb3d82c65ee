// libFuzzer target for the template engine (built by bench/fuzz_tmpl.sh). The input is a
// template text, optionally followed by a line "\n---\n" and a JSON notification body whose data
// map becomes the template's data; without it a fixed payload is used. Every input must either
// render or fail with an error, under the default and the lenient options: no crash, no sanitizer
// report, no hang, bounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/renderer.h"
#include "json/json.h"

namespace {

const json::Object& DefaultData() {
  static const json::Object data = [] {
    auto v = json::Parse(R"({"status":"ok","repo":{"name":"api","owner":{"login":"alice","id":42}},
      "count":3,"ratio":0.25,"big":1e6,"neg":-3.5,"zero":0,"ok":true,"no":false,"nil":null,
      "tags":["a","b","c"],"empty":[],"emptymap":{},"s":"","items":[{"name":"x","n":1},
      {"name":"y","n":2,"extra":null}],"uni":"héllo ✓ 日本 😀","ll":[[1,2],[],[null]],
      "html":"<b>&\"'</b>","1st":"d","my-key":"k"})");
    return v->object();
  }();
  return data;
}

}  // namespace

// g++ also reports floating-point comparisons, which libFuzzer has no hooks for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::string_view text = input;
  json::Object parsed;
  const json::Object* data = &DefaultData();
  if (size_t sep = input.find("\n---\n"); sep != std::string_view::npos) {
    text = input.substr(0, sep);
    auto body = json::Parse(input.substr(sep + 5));
    if (body && body->is_object()) {
      parsed = std::move(body->object());
      if (const json::Value* d = parsed.Find("data"); d != nullptr && d->is_object()) {
        parsed = json::Object(d->object());
      } else {
        parsed.Erase("event");
      }
      data = &parsed;
    }
  }
  // The default and the lenient execution (missing keys as nil, whole numbers as digits).
  for (const tmpl::ExecOptions& options :
       {tmpl::ExecOptions{}, tmpl::ExecOptions{.missing_key_zero = true, .exact_integers = true}}) {
    engine::Renderer r(options);
    auto out = r.Render(text, *data);
    if (out) {
      volatile size_t n = out->size();
      (void)n;
    }
  }
  return 0;
}

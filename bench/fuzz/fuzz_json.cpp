// libFuzzer target for the JSON decoder (bench/fuzz.sh json): Parse, Compact and the request
// binder over the same bytes. Beyond "no crash, no sanitizer report, no hang", a decoded value
// must survive a round trip: its encoding decodes again to the same encoding, and the compacted
// raw text (accepted whenever Parse accepts) decodes to it too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  auto v = json::Parse(input);
  if (v) {
    std::string enc = json::Encode(*v);
    auto again = json::Parse(enc);
    Require(again.has_value());
    Require(json::Encode(*again) == enc);
    (void)json::Print(*v);
    auto compact = json::Compact(input);
    Require(compact.has_value());
    auto fromCompact = json::Parse(*compact);
    Require(fromCompact.has_value());
    Require(json::Encode(*fromCompact) == enc);
  }

  // The administration API's binding of a body into a request record.
  std::string name;
  int64_t n = 0;
  std::vector<std::string> list;
  std::optional<std::string> raw;
  json::RequestBinder b("fuzzReq", "bench.fuzzReq");
  b.Text("name", "Name", &name, json::Rule::kRequired)
      .Int("n", "N", &n)
      .TextList("channels", "Channels", &list)
      .Raw("config", "Config", &raw);
  (void)b.Bind(input);
  return 0;
}

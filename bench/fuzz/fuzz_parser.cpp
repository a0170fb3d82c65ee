// libFuzzer target for the payload parsers (bench/fuzz.sh parser), above all the regex set-up:
// the input is a pattern, a line "\n---\n" and a body. The pattern is compiled as a source's
// parse_pattern and the body parsed with it; the body also goes through the json and text
// modes. Every input must parse or fail with an error, within bounded time and memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parser/parser.h"

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::string_view pattern = input, body;
  if (size_t sep = input.find("\n---\n"); sep != std::string_view::npos) {
    pattern = input.substr(0, sep);
    body = input.substr(sep + 5);
  }
  // Compiled on every input: NewParser would remember patterns it has seen.
  if (!pattern.empty()) {
    if (auto p = parser::NewRegexParser(pattern)) (void)(*p)->Parse(body);
  }
  for (std::string_view mode : {"json", "text"}) {
    if (auto p = parser::NewParser(mode, "")) (void)(*p)->Parse(body);
  }
  return 0;
}

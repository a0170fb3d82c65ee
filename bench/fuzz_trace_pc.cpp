// Coverage feedback for the g++-built fuzz target (see bench/fuzz_tmpl.sh): g++ instruments
// every basic block with a call to __sanitizer_cov_trace_pc; this file, built without that
// instrumentation, hashes the caller's address into 8-bit counters that libFuzzer reads.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr size_t kCounters = size_t{1} << 18;
uint8_t counters[kCounters];

__attribute__((constructor)) void RegisterCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 18)) & (kCounters - 1)];
}

// Giving freed heap memory back to the system after large work.
//
// glibc keeps freed memory for reuse, so a few large requests (a big template, a long answer)
// can leave the resident size at its peak for the rest of the run. TrimSoon asks a background
// thread to call malloc_trim; requests arriving while a trim is pending or within a second of
// the last one are folded into it, so the cost stays off the request path and bounded.
#pragma once

#include <cstddef>

namespace base {

// Work that allocated at least this much is worth a trim.
inline constexpr size_t kTrimThresholdBytes = size_t{1} << 20;

void TrimSoon();

}  // namespace base

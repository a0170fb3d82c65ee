// Small text readers shared by the handlers: bearer tokens, path identifiers and query integers.
// Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace handler {

// The token of an "Authorization" value "<scheme> <token>" whose scheme is "bearer" in any
// letter case; split at the first U+0020 only, token kept as it stands. Empty when there is none.
std::string extractBearer(std::string_view authorization);

// A path identifier: decimal with one optional leading sign. Text that is not a decimal integer
// reads as 0; a number beyond the signed 64-bit range reads as the nearest limit.
int64_t parsePathID(std::string_view text);

// A query integer: empty text is 0; otherwise a decimal integer with an optional sign within the
// signed 64-bit range, else the integer parser's message, e.g.
// strconv.ParseInt: parsing "abc": invalid syntax
base::Result<int64_t> parseQueryInt(std::string_view text);

// An RFC 3339 date-time, "2026-01-02T03:04:05Z" or with a fraction and a "+01:00" offset (a
// lower-case "t" or "z" too); anything else fails with "invalid time <text>: want RFC 3339".
base::Result<base::Time> parseRFC3339(std::string_view text);

}  // namespace handler

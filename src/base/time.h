// Wall-clock instants as the service stores and prints them: seconds since the Unix epoch
// plus nanoseconds. The zero Time is midnight of 1 January of year 1, UTC, which is what a
// record that was never read back from the database carries.
#pragma once

#include <cstdint>
#include <string>

namespace base {

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unix_sec = kZeroUnix;
  int32_t nsec = 0;

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  static Time Now();
  // Broken-down local time (as the database returns DATETIME values) to an instant, as mktime
  // gives it. Each thread remembers its last answers while TZ stays the same (with TZ unset,
  // a replaced /etc/localtime is not noticed by those).
  static Time FromLocal(int year, int month, int day, int hour, int minute, int second,
                        int32_t nsec);
  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 with the local zone's offset ("Z" when it is zero) and a fraction of up to nine
// digits only when non-zero, trailing zeros dropped. The zero Time prints as
// 0001-01-01T00:00:00Z.
std::string FormatRFC3339(const Time& t);

}  // namespace base

#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace base {
namespace {

// FromLocal remembers its recent answers; they must follow the zone when TZ changes.
TEST(TimeFromLocal, FollowsTheZoneAcrossRepeatedValues) {
  std::optional<std::string> old;
  if (const char* tz = std::getenv("TZ")) old = tz;
  struct Case {
    const char* tz;
    int64_t want;  // 2024-02-29 23:59:58 local in that zone
  };
  const Case cases[] = {
      {"UTC0", 1709251198},
      {"EST5EDT,M3.2.0,M11.1.0", 1709251198 + 5 * 3600},
      {"UTC0", 1709251198},
      {"JST-9", 1709251198 - 9 * 3600},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    for (int repeat = 0; repeat < 2; ++repeat) {
      Time t = Time::FromLocal(2024, 2, 29, 23, 59, 58, 123456000);
      EXPECT_EQ(t.unix_sec, c.want) << c.tz << " call " << repeat;
      EXPECT_EQ(t.nsec, 123456000);
    }
  }
  // Beyond the remembered set, and the normalisation mktime does (31 April is 1 May).
  setenv("TZ", "UTC0", 1);
  tzset();
  for (int day = 1; day <= 40; ++day) {
    EXPECT_EQ(Time::FromLocal(2024, 4, day, 0, 0, 0, 0).unix_sec,
              1711929600 + int64_t{day - 1} * 86400)
        << day;
  }
  if (old) {
    setenv("TZ", old->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace base

#include "base/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace base {

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Time t;
  t.unix_sec = ns / 1'000'000'000;
  t.nsec = static_cast<int32_t>(ns % 1'000'000'000);
  return t;
}

Time Time::FromLocal(int year, int month, int day, int hour, int minute, int second,
                     int32_t nsec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  Time t;
  t.unix_sec = static_cast<int64_t>(mktime(&tm));
  t.nsec = nsec;
  return t;
}

std::string FormatRFC3339(const Time& t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  std::tm tm{};
  time_t secs = static_cast<time_t>(t.unix_sec);
  localtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", t.nsec);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace base

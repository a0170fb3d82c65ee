#include "base/time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

namespace {

// mktime takes glibc's process-wide time-zone lock and, with TZ unset, stats /etc/localtime
// on every call; the database hands back the same few DATETIME values over and over (a
// source's or template's creation and update times on every notification). So each thread
// keeps the last conversions it made, valid while TZ reads the same: the answers are mktime's
// own.
struct LocalMemo {
  struct Entry {
    int fields[6] = {};
    int64_t unix_sec = 0;
    bool used = false;
  };
  static constexpr size_t kEntries = 16;
  Entry entries[kEntries];
  size_t next = 0;
  std::string tz;
  bool tz_set = false;

  // Forgets everything when TZ changed since the last call.
  void Check() {
    const char* now = std::getenv("TZ");
    if ((now != nullptr) == tz_set && (now == nullptr || tz == now)) return;
    tz_set = now != nullptr;
    tz = now != nullptr ? now : "";
    for (Entry& e : entries) e.used = false;
  }
};

int64_t MkTime(const int (&fields)[6]) {
  std::tm tm{};
  tm.tm_year = fields[0] - 1900;
  tm.tm_mon = fields[1] - 1;
  tm.tm_mday = fields[2];
  tm.tm_hour = fields[3];
  tm.tm_min = fields[4];
  tm.tm_sec = fields[5];
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace

Time Time::FromLocal(int year, int month, int day, int hour, int minute, int second, int32_t nsec) {
  thread_local LocalMemo memo;
  memo.Check();
  const int fields[6] = {year, month, day, hour, minute, second};
  Time t;
  t.nsec = nsec;
  for (const LocalMemo::Entry& e : memo.entries) {
    if (e.used && std::equal(std::begin(fields), std::end(fields), std::begin(e.fields))) {
      t.unix_sec = e.unix_sec;
      return t;
    }
  }
  t.unix_sec = MkTime(fields);
  LocalMemo::Entry& slot = memo.entries[memo.next];
  memo.next = (memo.next + 1) % LocalMemo::kEntries;
  std::copy(std::begin(fields), std::end(fields), std::begin(slot.fields));
  slot.unix_sec = t.unix_sec;
  slot.used = true;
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

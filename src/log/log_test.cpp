#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "log/internal.h"

namespace logging {
namespace {

// Runs the body with the local time zone set to tz, restoring the previous zone afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Collects the lines of one test in memory and restores the defaults afterwards.
class SinkGuard {
 public:
  SinkGuard() { SetOutputSink(&lines); }
  ~SinkGuard() {
    SetOutputSink(nullptr);
    SetMinLevel(Level::kInfo);
  }
  std::string lines;
};

TEST(LogLineTest, ExactFormat) {
  ZoneGuard zone("UTC");
  base::Time t{1714979289, 120000000};  // 2024-05-06T07:08:09.12Z
  std::string line;
  AppendLine(line, t, Level::kWarn, "say \"hi\" <now>\n",
             {{"port", 8080},
              {"neg", int64_t{-1}},
              {"big", std::numeric_limits<uint64_t>::max()},
              {"ratio", 0.5},
              {"ok", true},
              {"error", base::Error{"get channel 3: boom", base::ErrorKind::kNotFound}},
              {"channels", std::vector<std::string>{"dingtalk:1", "email:2"}},
              {"absent", Value::List{}},
              {"empty", std::vector<std::string>{}},
              {"nil", nullptr},
              {"text", std::string("a&b\xff\u2028")},
              {"port", "again"}});
  EXPECT_EQ(line,
            "{\"time\":\"2024-05-06T07:08:09.12Z\",\"level\":\"WARN\","
            "\"msg\":\"say \\\"hi\\\" \\u003cnow\\u003e\\n\",\"port\":8080,\"neg\":-1,"
            "\"big\":18446744073709551615,\"ratio\":0.5,\"ok\":true,"
            "\"error\":\"get channel 3: boom\",\"channels\":[\"dingtalk:1\",\"email:2\"],"
            "\"absent\":null,\"empty\":[],\"nil\":null,\"text\":\"a\\u0026b\\ufffd\\u2028\","
            "\"port\":\"again\"}\n");
}

TEST(LogLineTest, TimeInLocalZoneWithTrimmedFraction) {
  struct Case {
    const char* tz;
    int32_t nsec;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", 0, "2024-05-06T07:08:09Z"},
      {"UTC", 1, "2024-05-06T07:08:09.000000001Z"},
      {"UTC", 999999999, "2024-05-06T07:08:09.999999999Z"},
      {"UTC", 500000000, "2024-05-06T07:08:09.5Z"},
      {"IST-05:30", 120000, "2024-05-06T12:38:09.00012+05:30"},
      {"EST+05", 0, "2024-05-06T02:08:09-05:00"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    std::string line;
    AppendLine(line, base::Time{1714979289, c.nsec}, Level::kInfo, "m", {});
    EXPECT_EQ(line,
              std::string("{\"time\":\"") + c.want + "\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
  }
}

TEST(LogTest, LevelsAndMinimum) {
  SinkGuard sink;
  Debug("dropped");
  Info("i", {{"k", 1}});
  Warn("w");
  Error("e", {{"error", base::Error{"boom"}}});
  SetMinLevel(Level::kWarn);
  Info("dropped too");
  Error("e2");

  std::vector<std::pair<std::string, std::string>> got;  // level, msg
  size_t start = 0;
  while (start < sink.lines.size()) {
    size_t end = sink.lines.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto v = json::Parse(std::string_view(sink.lines).substr(start, end - start));
    ASSERT_TRUE(v) << v.error().message;
    got.emplace_back(v->object().Find("level")->string(), v->object().Find("msg")->string());
    start = end + 1;
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"INFO", "i"}, {"WARN", "w"}, {"ERROR", "e"}, {"ERROR", "e2"}};
  EXPECT_EQ(got, want);
}

// Many threads log through a non-blocking pipe whose reader is slower than the writers, so
// writes come back short or with EAGAIN; every line must still arrive whole and in one piece.
TEST(LogTest, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  SetOutputFd(fds[1]);

  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      usleep(50);
    }
  });

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Some lines are far larger than the pipe's buffer.
        std::string pad(i % 50 == 0 ? 200000 : static_cast<size_t>(i * 7), 'a' + t);
        Info("tick", {{"thread", t}, {"seq", i}, {"pad", pad}});
      }
    });
  }
  for (auto& w : writers) w.join();
  SetOutputFd(1);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::map<int64_t, int64_t> next_seq;  // per thread: the sequence number expected next
  size_t start = 0;
  int count = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    auto v = json::Parse(std::string_view(received).substr(start, end - start));
    ASSERT_TRUE(v) << v.error().message;
    const json::Object& o = v->object();
    auto thread = static_cast<int64_t>(o.Find("thread")->number());
    auto seq = static_cast<int64_t>(o.Find("seq")->number());
    const std::string& pad = o.Find("pad")->string();
    EXPECT_EQ(seq, next_seq[thread]) << "thread " << thread;
    next_seq[thread] = seq + 1;
    EXPECT_EQ(pad, std::string(seq % 50 == 0 ? 200000 : static_cast<size_t>(seq * 7),
                               static_cast<char>('a' + thread)));
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace logging

// Process-wide JSON-lines logger (namespace logging; "log" is taken by the C library).
//
// Every call writes one line to standard output (or the descriptor set by SetOutputFd):
//   {"time":"<RFC 3339 local, up to nine fraction digits>","level":"INFO","msg":"...",<pairs>}
// with the call's key/value pairs after "msg" in call order. Levels INFO, WARN, ERROR; lines
// below the minimum level (INFO unless changed) are dropped. Strings are escaped like every
// JSON answer of the service (json::AppendQuoted); an error is written as its message, a list
// of texts as an array (null when absent), integers as JSON numbers.
//
// Each line is built whole; lines from concurrent threads never interleave and keep the order
// in which their calls took the output. A call whose line another thread is busy writing
// leaves its line to that thread, which writes it with its own before it returns, so under
// load several lines share one write(2). Flush() waits until every line logged so far is out
// (before the process ends without running its threads to completion, e.g. std::_Exit). A
// failing descriptor loses the line silently.
//
//   logging::Info("server starting", {{"port", cfg.server.port}});
//   logging::Error("send failed", {{"channel_type", type}, {"channel_id", id}, {"error", err}});
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace logging {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One logged value: null, text, integer, floating-point number, boolean, or list of texts.
// It owns its data, so a Field can safely outlive the expressions it was built from.
class Value {
 public:
  using List = std::optional<std::vector<std::string>>;

  Value(std::nullptr_t) {}
  Value(const char* s) {
    if (s != nullptr) v_ = std::string(s);
  }
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T i) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  template <std::floating_point T>
  Value(T d) : v_(static_cast<double>(d)) {}
  // An error is logged as its message text.
  Value(const base::Error& e) : v_(e.message) {}
  Value(std::vector<std::string> list) : v_(List(std::move(list))) {}
  // std::nullopt writes null: "no list", as opposed to an empty one ([]).
  Value(List list) : v_(std::move(list)) {}

  // Appends the JSON form.
  void AppendTo(std::string& out) const;

 private:
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, List> v_;
};

struct Field {
  Field(std::string_view k, Value v) : key(k), value(std::move(v)) {}
  std::string_view key;  // usually a literal
  Value value;
};

using Fields = std::initializer_list<Field>;

void Log(Level level, std::string_view msg, Fields fields = {});
inline void Debug(std::string_view msg, Fields fields = {}) { Log(Level::kDebug, msg, fields); }
inline void Info(std::string_view msg, Fields fields = {}) { Log(Level::kInfo, msg, fields); }
inline void Warn(std::string_view msg, Fields fields = {}) { Log(Level::kWarn, msg, fields); }
inline void Error(std::string_view msg, Fields fields = {}) { Log(Level::kError, msg, fields); }

// Output control, process-wide and safe to call at any time.
void SetOutputFd(int fd);  // default 1 (standard output); the caller keeps ownership
void Flush();
void SetMinLevel(Level level);  // default Level::kInfo

// One complete line (with its trailing line feed) for an entry made at time t.
void AppendLine(std::string& out, const base::Time& t, Level level, std::string_view msg,
                Fields fields);

}  // namespace logging

// The JSON form of one log line.
#include <charconv>
#include <cmath>

#include "json/json.h"
#include "log/log.h"

namespace logging {
namespace {

const char* LevelName(Level level) {
  int v = static_cast<int>(level);
  if (v < static_cast<int>(Level::kInfo)) return "DEBUG";
  if (v < static_cast<int>(Level::kWarn)) return "INFO";
  if (v < static_cast<int>(Level::kError)) return "WARN";
  return "ERROR";
}

template <class Int>
void AppendInt(std::string& out, Int i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

}  // namespace

void Value::AppendTo(std::string& out) const {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) { out += "null"; }
    void operator()(const std::string& s) { json::AppendQuoted(out, s); }
    void operator()(int64_t i) { AppendInt(out, i); }
    void operator()(uint64_t u) { AppendInt(out, u); }
    void operator()(double d) {
      // JSON has no NaN or infinities; they are written as texts rather than lost.
      if (std::isnan(d)) {
        out += "\"NaN\"";
      } else if (std::isinf(d)) {
        out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
      } else {
        out += json::FormatNumber(d);
      }
    }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(const List& list) {
      if (!list) {
        out += "null";
        return;
      }
      out += '[';
      for (size_t i = 0; i < list->size(); ++i) {
        if (i > 0) out += ',';
        json::AppendQuoted(out, (*list)[i]);
      }
      out += ']';
    }
  };
  std::visit(Visitor{out}, v_);
}

void AppendLine(std::string& out, const base::Time& t, Level level, std::string_view msg,
                Fields fields) {
  out += "{\"time\":\"";
  out += base::FormatRFC3339(t);
  out += "\",\"level\":\"";
  out += LevelName(level);
  out += "\",\"msg\":";
  json::AppendQuoted(out, msg);
  for (const Field& f : fields) {
    out += ',';
    json::AppendQuoted(out, f.key);
    out += ':';
    f.value.AppendTo(out);
  }
  out += "}\n";
}

}  // namespace logging

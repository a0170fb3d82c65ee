// The head of an HTTP/1.x answer: status line, handler headers, Date, Content-Length and
// Connection.
#include "http/wire.h"

#include <ctime>

#include "http/internal.h"

namespace http::detail {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

void AppendValue(std::string& out, std::string_view v) {
  // A line break inside a value would let a handler inject headers: it becomes a blank.
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

std::string_view HTTPDate() {
  thread_local std::time_t cached_sec = 0;
  thread_local char cached[40] = {0};
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_sec = now;
  }
  return cached;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string WriteHead(const Response& r, unsigned version, bool keep_alive,
                      std::string_view reason) {
  std::string h;
  h.reserve(160 + r.headers.size() * 48);
  h += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(r.status);
  h.push_back(' ');
  if (reason.empty()) reason = StatusText(r.status);
  if (reason.empty()) {
    h += "status code " + std::to_string(r.status);
  } else {
    h += reason;
  }
  h += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : r.headers) {
    if (!ValidName(name) || EqualFold(name, "Content-Length") || EqualFold(name, "Connection") ||
        EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    has_date = has_date || EqualFold(name, "Date");
    h += name;
    h += ": ";
    AppendValue(h, value);
    h += "\r\n";
  }
  if (!has_date) {
    h += "Date: ";
    h += HTTPDate();
    h += "\r\n";
  }
  if (BodyAllowed(r.status)) {
    h += "Content-Length: ";
    h += std::to_string(r.body.size());
    h += "\r\n";
  }
  if (!keep_alive && version >= 11) {
    h += "Connection: close\r\n";
  } else if (keep_alive && version == 10) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  return h;
}

}  // namespace http::detail

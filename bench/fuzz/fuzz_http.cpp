// libFuzzer target for the HTTP request parsing (bench/fuzz.sh http): the raw bytes a client
// sends, cut into reads as a real connection might deliver them, go through the server's own
// steps (parser limits, head checks, request building, target parsing, routing over a table
// shaped like the service's, query binding) and the answer's head is written. Requests may be
// pipelined. Every input must be answered or refused, never crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/request_head.h"
#include "http/wire.h"

// Built with BOOST_ENABLE_ASSERT_HANDLER (bench/fuzz.sh). Boost.Beast 1.74 asserts n >= 5 in
// basic_parser::parse_chunk_header when a final chunk "0\r\n" arrives before its closing CRLF;
// the code after the assertion handles that case (need_more), and later Beast releases relaxed
// the assertion. That one is let through; every other failed assertion aborts.
namespace boost {
void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" && std::string_view(file).ends_with("basic_parser.ipp")) {
    return;
  }
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}
void assertion_failed_msg(char const* expr, char const* msg, char const* function,
                          char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}
}  // namespace boost

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

namespace {

namespace bh = boost::beast::http;

http::Engine& Routes() {
  static http::Engine* e = [] {
    auto* e = new http::Engine;
    e->Use(http::Recovery());
    e->GET("/health", [](http::Context& c) { c.JSON(200, R"({"status":"ok"})"); });
    http::RouterGroup api = e->Group("/api/v1");
    http::RouterGroup notify = api.Group("/notify");
    notify.Use([](http::Context& c) {
      if (c.Header("Authorization").empty()) c.AbortWithJSON(401, R"({"error":"missing"})");
    });
    notify.POST("", [](http::Context& c) { c.JSON(200, c.Body()); });
    http::RouterGroup admin = api.Group("");
    admin.GET("/sources/:id", [](http::Context& c) { c.JSON(200, c.Param("id")); });
    admin.POST("/sources/:id/rotate-key", [](http::Context& c) { c.JSON(200, c.Param("id")); });
    admin.PATCH("/rules/:id/channels/:channel_id/enable",
                [](http::Context& c) { c.JSON(200, c.Param("id") + c.Param("channel_id")); });
    admin.GET("/message-logs", [](http::Context& c) {
      std::string out;
      for (const auto& [k, vs] : c.QueryAll()) {
        for (const auto& v : vs) out += k + "=" + v + ";";
      }
      (void)c.Query("page");
      c.Data(200, "text/plain", out);
    });
    return e;
  }();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of each read (1 to 256 bytes).
  const size_t chunk = static_cast<size_t>(bytes[0]) + 1;
  std::string_view wire(reinterpret_cast<const char*>(bytes + 1), size - 1);
  std::string buffer;
  size_t fed = 0;
  for (int requests = 0; requests < 8; ++requests) {
    http::detail::BeastParser p;
    const http::ServerOptions limits;  // the server's own
    http::detail::LimitParser(p, limits.max_header_bytes, limits.max_body_bytes);
    boost::beast::error_code ec;
    bool head_checked = false;
    for (;;) {
      if (!head_checked && p.is_header_done()) {
        head_checked = true;
        if (http::detail::CheckHead(p.get())) return 0;  // refused; the connection closes
      }
      if (p.is_done()) break;
      if (!buffer.empty()) {
        size_t used = p.put(boost::asio::buffer(buffer), ec);
        buffer.erase(0, used);
        if (ec == bh::error::need_more) {
          ec = {};
        } else if (ec) {
          (void)http::detail::ReadFailure(ec);
          return 0;
        } else if (used > 0) {
          continue;
        }
      }
      if (fed == wire.size()) {
        if (!p.got_some()) return 0;  // the client closed between requests
        p.put_eof(ec);
        if (ec) {
          (void)http::detail::ReadFailure(ec);
          return 0;
        }
        if (!p.is_done()) return 0;
        break;
      }
      size_t n = std::min(chunk, wire.size() - fed);
      buffer.append(wire.substr(fed, n));
      fed += n;
    }
    bool keep_alive = p.get().keep_alive();
    unsigned version = p.get().version();
    http::Response r = Routes().ServeHTTP(http::detail::ToRequest(p.release(), "127.0.0.1:1"));
    (void)http::detail::WriteHead(r, version, keep_alive);
    if (!keep_alive || (buffer.empty() && fed == wire.size())) break;
  }
  return 0;
}

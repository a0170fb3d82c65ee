// Serves the embedded console files under /ui.
#include "console/console.h"

#include <string>

#include "console/assets.h"

namespace console {
namespace {

std::string_view ContentType(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
  };
  for (const auto& k : kKinds) {
    if (path.ends_with(k.ext)) return k.type;
  }
  return "application/octet-stream";
}

http::HandlerFunc Serve(const internal::Asset& asset) {
  return [&asset](http::Context& c) {
    c.SetHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));
    c.SetHeader("X-Content-Type-Options", "nosniff");
    c.SetHeader("Referrer-Policy", "no-referrer");
    c.SetHeader("X-Frame-Options", "DENY");
    c.SetHeader("Cache-Control", "no-cache");
    c.Data(200, ContentType(asset.path), std::string(asset.data));
  };
}

}  // namespace

void Register(http::Engine& engine) {
  for (const auto& asset : internal::Assets()) {
    if (asset.path == "index.html") engine.GET("/ui", Serve(asset), http::Exec::kInline);
    engine.GET("/ui/" + std::string(asset.path), Serve(asset), http::Exec::kInline);
  }
}

}  // namespace console

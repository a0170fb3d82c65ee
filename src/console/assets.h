// The console's files as compiled into the binary; not part of the module's contract.
#pragma once

#include <span>
#include <string_view>

namespace console::internal {

struct Asset {
  std::string_view path;  // relative to ui/, e.g. "index.html", "pages/rules.js"
  std::string_view data;
};

// Every file of ui/, sorted by path; generated at build time by embed.cmake.
std::span<const Asset> Assets();

}  // namespace console::internal

// Markdown to HTML for e-mail, with cmark-gfm.
#include <cmark-gfm.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "adapter/internal.h"

namespace adapter {

std::string markdownHtml(std::string_view markdown) {
  // The text's own HTML is escaped before parsing, so it shows as text; the default options
  // also keep raw HTML out.
  std::string text = escapeEntities(markdown, "&<");
  std::unique_ptr<char, decltype(&std::free)> html(
      cmark_markdown_to_html(text.data(), text.size(), CMARK_OPT_DEFAULT), &std::free);
  return html ? std::string(html.get()) : std::string();
}

std::string mailBoundary() {
  std::random_device rd;
  char hex[33];
  for (int i = 0; i < 4; i++) std::snprintf(hex + 8 * i, 9, "%08x", rd());
  return std::string("=_notifyd_") + hex;
}

}  // namespace adapter

// Renderer: template text + data map -> message text (template name "notify"; a missing key is
// an error unless the options make it nil, see tmpl::ExecOptions). Errors: "parse template:
// <engine message>", "execute template: <engine message>"; nothing of a failed execution is
// returned. One instance is shared by all requests; it keeps the parsed form of the templates it
// rendered last (at most kMaxCachedTemplates of them and kMaxCachedBytes of text) keyed by their
// text, so a template is parsed once, not on every notification. After large work (a template
// or output of a megabyte or more) freed memory is handed back to the system.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "tmpl/tmpl.h"

namespace engine {

class Renderer {
 public:
  static constexpr size_t kMaxCachedTemplates = 64;
  static constexpr size_t kMaxCachedBytes = size_t{8} << 20;

  explicit Renderer(tmpl::ExecOptions options = {});
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  base::Result<std::string> Render(std::string_view tmplContent, const json::Object& data) const;

 private:
  struct Cache;
  tmpl::ExecOptions options_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace engine

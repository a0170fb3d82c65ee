// Renderer: template text + data map -> message text (template name "notify", a missing key is
// an error). Errors: "parse template: <engine message>", "execute template: <engine message>";
// nothing of a failed execution is returned. Stateless; one instance is shared by all requests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace engine {

class Renderer {
 public:
  base::Result<std::string> Render(std::string_view tmplContent, const json::Object& data) const;
};

}  // namespace engine

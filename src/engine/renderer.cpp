#include "engine/renderer.h"

#include "tmpl/tmpl.h"

namespace engine {

base::Result<std::string> Renderer::Render(std::string_view tmplContent,
                                           const json::Object& data) const {
  // Parsed anew on every call: templates change through the administration API at any time.
  auto t = tmpl::Template::Parse("notify", tmplContent);
  if (!t) return base::FailWrap("parse template", t.error());
  auto out = t->Execute(data);
  if (!out) return base::FailWrap("execute template", out.error());
  return out;
}

}  // namespace engine

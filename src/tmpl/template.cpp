#include "tmpl/exec.h"
#include "tmpl/parse.h"
#include "tmpl/strconv.h"
#include "tmpl/tmpl.h"

namespace tmpl {

struct Template::Impl {
  std::string name;
  std::string text;  // nodes hold views into it
  Arena arena;
  TreeSet trees;
  const Tree* main = nullptr;
};

Template::Template(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

base::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  auto impl = std::make_unique<Impl>();
  impl->name = std::string(name);
  impl->text = std::string(text);
  std::string error;
  if (!ParseTemplates(impl->name, impl->text, impl->arena, impl->trees, &error)) {
    return base::Fail(std::move(error));
  }
  auto it = impl->trees.find(impl->name);
  if (it == impl->trees.end() || it->second->root == nullptr) {
    return base::Fail("template: " + impl->name + ": " + Quote(impl->name) +
                      " is an incomplete or empty template");
  }
  impl->main = it->second;
  return Template(std::move(impl));
}

base::Result<std::string> Template::Execute(const json::Object& data,
                                            const ExecOptions& options) const {
  ExecInput in{impl_->name, impl_->text, &impl_->trees, impl_->main, &data, options};
  std::string out;
  std::string error;
  if (!ExecuteTree(in, ExecLimits{}, &out, &error)) return base::Fail(std::move(error));
  return out;
}

}  // namespace tmpl

#include "engine/renderer.h"

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/trim.h"
#include "tmpl/tmpl.h"

namespace engine {

// Parsed templates by their text, most recently used first. Keyed by the text itself, so an
// edited template is simply a new entry and the old one ages out. Parse failures are kept too:
// a broken template fails the same way every time.
struct Renderer::Cache {
  using Parsed = base::Result<std::shared_ptr<const tmpl::Template>>;
  struct Entry {
    std::string text;
    Parsed parsed;
  };

  std::mutex mu;
  std::list<Entry> lru;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // views into lru
  size_t bytes = 0;

  std::optional<Parsed> Find(std::string_view text) {
    std::lock_guard lock(mu);
    auto it = index.find(text);
    if (it == index.end()) return std::nullopt;
    lru.splice(lru.begin(), lru, it->second);
    return it->second->parsed;
  }

  void Add(std::string_view text, const Parsed& parsed) {
    if (text.size() > kMaxCachedBytes) return;
    std::lock_guard lock(mu);
    if (index.contains(text)) return;
    lru.push_front(Entry{std::string(text), parsed});
    index.emplace(lru.front().text, lru.begin());
    bytes += text.size();
    while (lru.size() > kMaxCachedTemplates || bytes > kMaxCachedBytes) {
      index.erase(lru.back().text);
      bytes -= lru.back().text.size();
      lru.pop_back();
    }
  }
};

Renderer::Renderer(tmpl::ExecOptions options)
    : options_(options), cache_(std::make_unique<Cache>()) {}
Renderer::~Renderer() = default;

base::Result<std::string> Renderer::Render(std::string_view tmplContent,
                                           const json::Object& data) const {
  auto parsed = cache_->Find(tmplContent);
  if (!parsed) {
    auto t = tmpl::Template::Parse("notify", tmplContent);
    if (t) {
      parsed = Cache::Parsed(std::make_shared<const tmpl::Template>(std::move(*t)));
    } else {
      parsed = Cache::Parsed(base::FailWrap("parse template", t.error()));
    }
    cache_->Add(tmplContent, *parsed);
  }
  if (!*parsed) {
    if (tmplContent.size() >= base::kTrimThresholdBytes) base::TrimSoon();
    return std::unexpected(parsed->error());
  }
  auto out = (**parsed)->Execute(data, options_);
  if (tmplContent.size() >= base::kTrimThresholdBytes ||
      (out && out->size() >= base::kTrimThresholdBytes)) {
    base::TrimSoon();
  }
  if (!out) return base::FailWrap("execute template", out.error());
  return out;
}

}  // namespace engine

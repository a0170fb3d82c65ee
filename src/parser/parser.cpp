#include "parser/parser.h"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace parser {
namespace {

using Built = base::Result<std::shared_ptr<const Parser>>;

// Parsers that take a pattern, by mode and pattern text, most recently used first. Every
// notification asks for its source's parser, and building a regex parser compiles its program
// (tens of microseconds, far more for a large pattern); parsers are immutable, so one serves
// every request. Failures are kept too: a bad pattern fails the same way every time. Keyed by
// the text itself, so a source whose pattern changes simply uses a new entry. Bounded by
// entries and by bytes: the key, the compiled pattern's footprint and an error's text.
class Cache {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxBytes = 64 << 20;
  static constexpr size_t kMaxEntryBytes = kMaxBytes / 8;  // larger ones are built each time

  // build() -> {Built, bytes it holds beyond the key}
  template <class Build>
  Built Get(char mode, std::string_view pattern, Build build) {
    if (pattern.size() >= kMaxEntryBytes) return build().first;
    std::string key;
    key.reserve(pattern.size() + 1);
    key.push_back(mode);
    key.append(pattern);
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(key); it != index_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->built;
      }
    }
    auto [built, held] = build();  // outside the lock: compiling may take a while
    const size_t cost = key.size() + held + (built ? 0 : built.error().message.size());
    if (cost > kMaxEntryBytes) return built;
    std::lock_guard lock(mu_);
    if (index_.contains(key)) return built;  // another thread built it meanwhile
    bytes_ += cost;
    lru_.push_front(Entry{std::move(key), built, cost});
    index_.emplace(lru_.front().key, lru_.begin());
    while (lru_.size() > kMaxEntries || bytes_ > kMaxBytes) {
      bytes_ -= lru_.back().cost;
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
    return built;
  }

 private:
  struct Entry {
    std::string key;  // mode letter, then the pattern
    Built built;
    size_t cost;
  };
  std::mutex mu_;
  std::list<Entry> lru_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into lru_
  size_t bytes_ = 0;
};

Cache& SharedCache() {
  static Cache* cache = new Cache();  // used until the very end: requests may run at exit
  return *cache;
}

}  // namespace

base::Result<std::shared_ptr<const Parser>> NewParser(std::string_view parse_mode,
                                                      std::string_view parse_pattern) {
  static const std::shared_ptr<const Parser> json = std::make_shared<JSONParser>();
  static const std::shared_ptr<const Parser> text = std::make_shared<TextParser>();
  if (parse_mode == "json") return json;
  if (parse_mode == "text") return text;
  if (parse_mode == "regex") {
    if (parse_pattern.empty()) return base::Fail("regex parse mode requires parse_pattern");
    return SharedCache().Get('r', parse_pattern, [&]() -> std::pair<Built, size_t> {
      auto re = NewRegexParser(parse_pattern);
      if (!re) return {std::unexpected(std::move(re.error())), 0};
      const size_t held = (*re)->Footprint();
      return {std::shared_ptr<const Parser>(std::move(*re)), held};
    });
  }
  if (parse_mode == "json_event") {
    return SharedCache().Get('e', parse_pattern, [&]() -> std::pair<Built, size_t> {
      auto ev = NewJSONEventParser(parse_pattern);
      if (!ev) return {std::unexpected(std::move(ev.error())), 0};
      // The pattern's text twice (as given and split), with the parser around it.
      return {std::shared_ptr<const Parser>(std::move(*ev)), 2 * parse_pattern.size() + 256};
    });
  }
  return base::Fail("unknown parse_mode: " + std::string(parse_mode));
}

}  // namespace parser

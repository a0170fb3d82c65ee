// Parser: turns template text into parse trees, one per template name ({{define}} and {{block}}
// add named trees next to the main one). Errors carry Go's texts: "template: NAME:LINE: ...".
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tmpl/node.h"

namespace tmpl {

struct Tree {
  std::string name;
  ListNode* root = nullptr;
};

// Owns every node and tree of one parsed template text.
class Arena {
 public:
  template <class T, class... Args>
  T* New(Args&&... args) {
    auto node = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = node.get();
    nodes_.push_back(std::move(node));
    return raw;
  }
  Tree* NewTree(std::string name) {
    trees_.push_back(Tree{std::move(name), nullptr});
    return &trees_.back();
  }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
  std::deque<Tree> trees_;
};

using TreeSet = std::map<std::string, Tree*, std::less<>>;

// Limits that keep parsing on a bounded amount of C++ stack.
inline constexpr int kMaxParenDepth = 1000;    // nested parenthesized pipelines
inline constexpr int kMaxControlDepth = 1000;  // nested if/range/with/block bodies

// Parses `text` (which must outlive the arena) as the template `name`. On success every
// template defined by the text is in `trees`; on failure the error text is returned.
bool ParseTemplates(std::string_view name, std::string_view text, Arena& arena, TreeSet& trees,
                    std::string* error);

}  // namespace tmpl

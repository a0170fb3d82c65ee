// Object lookups and the non-recursive copying and destruction of nested values.
#include <algorithm>

#include "json/json.h"

namespace json {
namespace {

bool IsNonEmptyContainer(const Value& v) {
  return (v.is_array() && !v.array().empty()) || (v.is_object() && !v.object().empty());
}

}  // namespace

const Value* Object::Find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->Find(key));
}

void Object::Set(std::string key, Value v) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    entries_.emplace(it, std::move(key), std::move(v));
  }
}

bool Object::Erase(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

Object Object::FromSorted(std::vector<Entry> entries) {
  Object o;
  o.entries_ = std::move(entries);
  return o;
}

Value::Value(const Value& other) {
  if (other.v_.index() < 4) {
    v_ = other.v_;
    return;
  }
  // Containers: allocate each level and queue its children, so depth costs heap, not stack.
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    switch (src->kind()) {
      case Kind::Array: {
        const Array& a = src->array();
        dst->v_ = Array(a.size());
        Array& d = dst->array();
        for (size_t i = 0; i < a.size(); ++i) work.emplace_back(&a[i], &d[i]);
        break;
      }
      case Kind::Object: {
        const auto& es = src->object().entries_;
        std::vector<Object::Entry> copy;
        copy.reserve(es.size());
        for (const auto& e : es) copy.emplace_back(e.first, Value());
        dst->v_ = Object::FromSorted(std::move(copy));
        auto& ds = dst->object().entries_;
        for (size_t i = 0; i < es.size(); ++i) work.emplace_back(&es[i].second, &ds[i].second);
        break;
      }
      default:
        dst->v_ = src->v_;
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

void Value::DestroyNested() {
  // Ordinary nesting is destroyed recursively, which is cheapest; past a bounded depth the
  // rest is taken apart with a work list so that no nesting can exhaust the stack.
  constexpr unsigned kRecursionLimit = 128;
  static thread_local unsigned depth = 0;
  if (depth < kRecursionLimit) {
    ++depth;
    if (is_array()) {
      Array doomed = std::move(array());
    } else {
      Object doomed = std::move(object());
    }
    --depth;
    return;
  }
  auto queue_children = [](Value& v, std::vector<Value>& work) {
    if (v.is_array()) {
      for (Value& c : v.array()) {
        if (IsNonEmptyContainer(c)) work.push_back(std::move(c));
      }
    } else if (v.is_object()) {
      for (auto& e : v.object().entries_) {
        if (IsNonEmptyContainer(e.second)) work.push_back(std::move(e.second));
      }
    }
  };
  bool nested = false;
  if (is_array()) {
    nested = std::any_of(array().begin(), array().end(), IsNonEmptyContainer);
  } else {
    for (const auto& e : object().entries_) nested = nested || IsNonEmptyContainer(e.second);
  }
  if (!nested) return;
  std::vector<Value> work;
  queue_children(*this, work);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    queue_children(v, work);
    // v now holds only flat children (moved-out containers are empty) and dies here.
  }
}

}  // namespace json

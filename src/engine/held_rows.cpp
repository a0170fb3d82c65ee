// The registry of the rows this process holds.
#include "engine/internal.h"

namespace engine::internal {

void HeldRows::Hold(int64_t id) {
  std::lock_guard lock(mu_);
  ids_.insert(id);
}

void HeldRows::Drop(int64_t id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
  // A backlog's buckets would stay allocated after it has drained.
  if (ids_.empty() && ids_.bucket_count() > 1024) std::unordered_set<int64_t>().swap(ids_);
}

bool HeldRows::Holds(int64_t id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

std::vector<int64_t> HeldRows::Ids() const {
  std::lock_guard lock(mu_);
  return {ids_.begin(), ids_.end()};
}

size_t HeldRows::Size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

}  // namespace engine::internal

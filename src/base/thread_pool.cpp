#include "base/thread_pool.h"

#include <cstdio>
#include <exception>
#include <typeinfo>
#include <utility>

namespace base {

ThreadPool::ThreadPool(size_t threads, size_t queue_capacity)
    : capacity_(queue_capacity == 0 ? 1 : queue_capacity) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

ThreadPool::~ThreadPool() { Shutdown(); }

bool ThreadPool::TrySubmit(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
  }
  has_task_.notify_one();
  return true;
}

bool ThreadPool::Submit(Task task) {
  {
    std::unique_lock lock(mu_);
    has_room_.wait(lock, [&] { return stopping_ || queue_.size() < capacity_; });
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  has_task_.notify_one();
  return true;
}

bool ThreadPool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return went_idle_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; });
}

void ThreadPool::Shutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
  }
  has_task_.notify_all();
  has_room_.notify_all();
  went_idle_.notify_all();
  // Queued tasks are destroyed here, outside the lock: their captures may run destructors
  // that take other locks.
  dropped.clear();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  threads_.clear();
}

size_t ThreadPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t ThreadPool::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void ThreadPool::Work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      has_task_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    has_room_.notify_one();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "thread pool: task threw %s: %s\n", typeid(e).name(), e.what());
    } catch (...) {
      std::fprintf(stderr, "thread pool: task threw a non-standard exception\n");
    }
    // The task's captures are released before the pool counts it as finished, so that
    // WaitIdle returning true means no task state is still alive.
    task = nullptr;
    bool idle;
    {
      std::lock_guard lock(mu_);
      --running_;
      idle = running_ == 0 && queue_.empty();
    }
    if (idle) went_idle_.notify_all();
  }
}

}  // namespace base

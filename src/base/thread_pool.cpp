#include "base/thread_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <typeinfo>
#include <utility>

namespace base {

ThreadPool::ThreadPool(size_t threads, size_t queue_capacity)
    : capacity_(queue_capacity == 0 ? 1 : queue_capacity),
      max_threads_(threads == 0 ? 1 : threads),
      elastic_(false),
      growth_{} {
  std::lock_guard lock(mu_);
  threads_.reserve(max_threads_);
  for (size_t i = 0; i < max_threads_; ++i) StartLocked();
}

ThreadPool::ThreadPool(size_t max_threads, size_t queue_capacity, Elastic elastic)
    : capacity_(queue_capacity == 0 ? 1 : queue_capacity),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      elastic_(true),
      growth_{std::min(elastic.min_threads, max_threads == 0 ? 1 : max_threads),
              elastic.idle_timeout} {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < growth_.min_threads; ++i) StartLocked();
}

ThreadPool::~ThreadPool() { Shutdown(); }

void ThreadPool::StartLocked() {
  threads_.emplace_back([this] { Work(); });
  ++live_;
}

void ThreadPool::GrowLocked() {
  if (!elastic_ || live_ >= max_threads_ || queue_.size() <= waiting_) return;
  // Threads that ended are joined here, so that their number stays small.
  for (auto& t : ended_) t.join();
  ended_.clear();
  try {
    StartLocked();
  } catch (const std::system_error& e) {
    // Out of threads: the tasks wait for the threads there are.
    std::fprintf(stderr, "thread pool: cannot start a thread: %s\n", e.what());
  }
}

bool ThreadPool::QueueLocked(Task& task) {
  queue_.push_back(std::move(task));
  GrowLocked();
  if (live_ > 0) return true;
  // No thread could be started for it: it goes back to the caller, to be destroyed outside
  // the lock.
  task = std::move(queue_.back());
  queue_.pop_back();
  return false;
}

bool ThreadPool::TrySubmit(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    if (!QueueLocked(task)) return false;
  }
  has_task_.notify_one();
  return true;
}

bool ThreadPool::Submit(Task task) {
  {
    std::unique_lock lock(mu_);
    has_room_.wait(lock, [&] { return stopping_ || queue_.size() < capacity_; });
    if (stopping_) return false;
    if (!QueueLocked(task)) return false;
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
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    for (auto& t : ended_) threads.push_back(std::move(t));
    ended_.clear();
  }
  has_task_.notify_all();
  has_room_.notify_all();
  went_idle_.notify_all();
  // Queued tasks are destroyed here, outside the lock: their captures may run destructors
  // that take other locks.
  dropped.clear();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t ThreadPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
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
  bool finished = false;  // this thread ran a task since it last held the lock
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      // The task before counts as finished under the same lock that looks for the next one.
      if (finished) {
        --running_;
        finished = false;
        if (running_ == 0 && queue_.empty()) went_idle_.notify_all();
      }
      ++waiting_;
      auto ready = [&] { return stopping_ || !queue_.empty(); };
      bool got = true;
      if (!elastic_ || live_ <= growth_.min_threads) {
        has_task_.wait(lock, ready);
      } else {
        got = has_task_.wait_for(lock, growth_.idle_timeout, ready);
      }
      --waiting_;
      if (queue_.empty() && (stopping_ || (!got && live_ > growth_.min_threads))) {
        // Stopping with nothing left, or idle beyond the time-out: this thread ends. Its
        // std::thread is joined by the next thread start or by Shutdown (which may already
        // hold it).
        --live_;
        auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
          return t.get_id() == std::this_thread::get_id();
        });
        if (self != threads_.end()) {
          ended_.push_back(std::move(*self));
          threads_.erase(self);
        }
        return;
      }
      if (queue_.empty()) continue;  // woken without work (another thread took it)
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
    finished = true;
  }
}

}  // namespace base

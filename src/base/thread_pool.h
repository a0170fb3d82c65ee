// ThreadPool runs tasks on a fixed set of threads, fed from a queue of bounded length.
//
// It exists for work that blocks (database and Redis calls made by HTTP handlers): a fixed
// number of threads caps how many such calls run at once, and the bounded queue caps how much
// work can pile up behind them. TrySubmit never blocks, so a network thread can hand work over
// and answer "busy" itself when the queue is full; Submit waits for room instead.
//
// A task that throws is reported on standard error and the thread goes on with the next task.
// Shutdown (also run by the destructor) refuses new tasks, drops the ones still queued and
// waits for the running ones. WaitIdle lets a caller drain the pool within a deadline first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class ThreadPool {
 public:
  using Task = std::move_only_function<void()>;

  // threads >= 1; queue_capacity bounds the tasks waiting for a thread (>= 1).
  ThreadPool(size_t threads, size_t queue_capacity);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the task unless the queue is full or the pool is shut down; never blocks.
  // On false the task has not been queued (and has been destroyed).
  bool TrySubmit(Task task);
  // Queues the task, waiting while the queue is full; false once the pool is shut down.
  bool Submit(Task task);

  // Waits until no task is queued or running, or the deadline passes; true when idle.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

  // Refuses new tasks, destroys queued ones, waits for running ones and joins the threads.
  // Idempotent; must not be called from a task of this pool.
  void Shutdown();

  size_t Threads() const { return threads_.size(); }
  size_t Queued() const;
  size_t Running() const;

 private:
  void Work();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable has_task_;   // a task was queued, or shutdown began
  std::condition_variable has_room_;   // a queued task was taken, or shutdown began
  std::condition_variable went_idle_;  // queue empty and nothing running
  std::deque<Task> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace base

// ThreadPool runs tasks on a bounded set of threads, fed from a queue of bounded length.
//
// It exists for work that blocks (database and Redis calls made by HTTP handlers): a bounded
// number of threads caps how many such calls run at once, and the bounded queue caps how much
// work can pile up behind them. TrySubmit never blocks, so a network thread can hand work over
// and answer "busy" itself when the queue is full; Submit waits for room instead.
//
// A fixed pool starts all its threads at once. An elastic pool starts a thread when a task
// arrives while every thread it has is busy (up to its maximum), and a thread that has found
// no task for idle_timeout ends while more than min_threads remain: a service at rest holds
// few threads, a loaded one as many as the load needs.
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

  struct Elastic {
    size_t min_threads = 0;  // kept even when idle
    std::chrono::milliseconds idle_timeout{10000};
  };

  // Fixed: threads >= 1, all started now; queue_capacity bounds the tasks waiting for a thread
  // (>= 1).
  ThreadPool(size_t threads, size_t queue_capacity);
  // Elastic: at most max_threads (>= 1), min_threads of them started now.
  ThreadPool(size_t max_threads, size_t queue_capacity, Elastic elastic);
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

  size_t Threads() const;  // threads alive now
  size_t Queued() const;
  size_t Running() const;

 private:
  void Work();
  // Starts a thread when the queued tasks outnumber the idle threads and the pool may grow.
  // Called with mu_ held.
  void GrowLocked();
  void StartLocked();
  // Queues the task and makes sure a thread exists for it; false (task handed back) when none
  // can be started. Called with mu_ held.
  bool QueueLocked(Task& task);

  const size_t capacity_;
  const size_t max_threads_;
  const bool elastic_;
  const Elastic growth_;
  mutable std::mutex mu_;
  std::condition_variable has_task_;   // a task was queued, or shutdown began
  std::condition_variable has_room_;   // a queued task was taken, or shutdown began
  std::condition_variable went_idle_;  // queue empty and nothing running
  std::deque<Task> queue_;
  size_t running_ = 0;
  size_t live_ = 0;     // threads started and not yet ended
  size_t waiting_ = 0;  // threads waiting for a task
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread> ended_;  // threads that left Work(), to be joined
};

}  // namespace base

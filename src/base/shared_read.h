// SharedRead: concurrent reads of the same key share one read, and none sees older data than
// a read of its own would have.
//
// Get(key, read) calls read() unless a read of that key is already running. Callers that
// arrive while one runs do not take its result (it may have started before a change they
// must see); they wait for it to end, and then one of them reads once for all of them. Each
// result so comes from a read that began after its caller arrived, as a read of the caller's
// own would have. Under concurrent load on one key this makes at most two reads of it in
// progress at once (one running, one gathering callers) instead of one per caller; with no
// overlap it adds a lock and a map lookup.
//
// read runs on the thread of the caller that performs it and must not call Get for the same
// key. Errors are shared like results. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace base {

template <class T>
class SharedRead {
 public:
  T Get(const std::string& key, const std::function<T()>& read) {
    std::unique_lock lock(mu_);
    Entry& e = entries_[key];
    if (!e.running) {
      e.running = true;
      lock.unlock();
      return Finish(key, read());
    }
    // A read is running: gather for the next one.
    const bool leads = !e.next;
    if (leads) e.next = std::make_shared<Round>();
    std::shared_ptr<Round> round = e.next;
    round->members++;
    e.waiting++;
    if (!leads) {
      round->done.wait(lock, [&] { return round->result.has_value(); });
      return *round->result;
    }
    round->turn.wait(lock, [&] { return !entries_[key].running; });
    Entry& now = entries_[key];
    now.running = true;
    now.waiting -= round->members;
    now.next.reset();  // later callers gather for the read after this one
    lock.unlock();
    T result = read();
    lock.lock();
    round->result = result;
    round->done.notify_all();
    lock.unlock();
    return Finish(key, std::move(result));
  }

  // Callers of key waiting for a read to start or end (not the one running it).
  size_t Waiting(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.waiting;
  }

 private:
  struct Round {
    std::condition_variable turn;  // the running read has ended: its leader may read
    std::condition_variable done;  // the read is done: result is set
    std::optional<T> result;
    size_t members = 0;  // callers gathered, the leader included
  };
  struct Entry {
    bool running = false;
    size_t waiting = 0;  // callers gathered in next

    std::shared_ptr<Round> next;  // callers waiting for the read after the running one
  };

  // The running read of key has ended: the next round's leader goes on.
  T Finish(const std::string& key, T result) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    it->second.running = false;
    if (it->second.next) {
      it->second.next->turn.notify_one();
    } else {
      entries_.erase(it);
    }
    return result;
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace base

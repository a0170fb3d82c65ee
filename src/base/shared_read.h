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
// key. Errors are shared like results; an exception reaches only the caller whose read threw
// it, and the callers that waited for that read read again. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/event.h"

namespace base {

template <class T>
class SharedRead {
 public:
  T Get(const std::string& key, const std::function<T()>& read) {
    std::unique_lock lock(mu_);
    auto [it, idle] = entries_.try_emplace(key);
    if (idle) {
      lock.unlock();
      return Run(key, read, nullptr);
    }
    Entry& e = it->second;
    // A read is running: gather for the next one.
    const bool leads = !e.next;
    if (leads) e.next = std::make_shared<Round>();
    std::shared_ptr<Round> round = e.next;
    round->members++;
    e.waiting++;
    lock.unlock();
    if (!leads) {
      round->done.Wait();
      if (round->result) return *round->result;
      // The read threw in its leader's hands: read again, as if arriving now.
      return Get(key, read);
    }
    // The running read's end hands the key over to this round (see Ended).
    round->turn.Wait();
    return Run(key, read, round.get());
  }

  // Callers of key gathered for the read after the running one.
  size_t Waiting(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.waiting;
  }

 private:
  // Callers waiting together for one read. Its members join under mu_ while it is the key's
  // next round; result is written once, before done is set, and only read after.
  struct Round {
    Event turn;  // the running read has ended and this round's leader reads now
    Event done;  // the read is done: result is set, unless it threw
    std::optional<T> result;
    size_t members = 0;  // callers gathered, the leader included
  };
  // A key has an entry exactly while a read of it runs.
  struct Entry {
    size_t waiting = 0;  // callers gathered in next

    std::shared_ptr<Round> next;  // callers waiting for the read after the running one
  };

  // Performs the running read of key (for round's callers too, when given). However it ends,
  // even by an exception, the key's next round may start and round's callers stop waiting.
  T Run(const std::string& key, const std::function<T()>& read, Round* round) {
    std::optional<T> result;
    try {
      result.emplace(read());
    } catch (...) {
      Ended(key, round, nullptr);
      throw;
    }
    Ended(key, round, &*result);
    return std::move(*result);
  }

  // The key stays running when a round has gathered: that round's read follows at once, and
  // callers arriving meanwhile gather for the one after it. Waking happens outside mu_, so
  // woken callers do not queue for it.
  void Ended(const std::string& key, Round* round, const T* result) {
    if (round && result) round->result = *result;
    std::shared_ptr<Round> next;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      next = std::move(it->second.next);
      if (next) {
        it->second.waiting -= next->members;
      } else {
        entries_.erase(it);
      }
    }
    if (round) round->done.Set();
    if (next) next->turn.Set();
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace base

// Internal to the engine: the send rates of destinations, in front of the deliveries' attempts.
//
// A destination (a robot's full URL) with a send rate gets at most `count` messages in any
// `window`. Deliveries beyond it wait, in order, for the next free slot on a timer (no thread
// held); when the slot frees, everything that waited goes out as one message. The budget is
// kept in Redis when the service has it (shared by every instance), else in the process.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_pool.h"
#include "cache/cache.h"
#include "config/config.h"

namespace engine::internal {

// The send rate of one channel: its configuration's "rate" member ("10/1m"; "0" for none)
// when it has a valid one, else the rate of its type. A "rate" that does not parse is ignored.
config::SendRate SendRateOf(std::string_view type, std::string_view config,
                            const std::map<std::string, config::SendRate>& rates);

// One message standing for several: the title "<n> notifications", then each message's title
// and content, in order, separated by a rule; what does not fit in max_bytes (title and content
// together) is named by a last line "... and <k> more".
struct Message {
  std::string title, content;
};
Message FoldMessages(const std::vector<Message>& messages, size_t max_bytes);

// Grants send slots. With a cache, the slots of the requests made while one round trip is
// under way go together in the next (one script for all of them), on a thread of its own; a
// round trip that fails falls back to this process's own count. Without one, the process's own
// count decides at once.
class SendBudget {
 public:
  using Done = std::function<void(cache::SlotGrant)>;

  explicit SendBudget(cache::Cache* cache);
  ~SendBudget();

  // Asks for `wanted` slots of destination under rate; done gets the grant, on the budget's
  // thread (with a cache) or before Take returns (without one).
  void Take(std::string destination, config::SendRate rate, int64_t wanted, Done done);
  // Stops the budget's thread after the round trip under way; later grants come from the
  // process's own count.
  void Shutdown();

 private:
  struct Request {
    std::string destination;
    config::SendRate rate;
    int64_t wanted;
    Done done;
  };
  void Drain();
  cache::SlotGrant Local(const std::string& destination, config::SendRate rate, int64_t wanted);

  cache::Cache* cache_;
  base::ThreadPool pool_;
  std::mutex mu_;
  std::vector<Request> queued_;  // under mu_
  bool draining_ = false;        // under mu_
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>>
      sent_;  // under mu_: this process's sends per destination within its window
};

// Keeps the deliveries of each destination within its send rate. Runs on one executor thread
// (every call, and every hook, on it); deliveries are named by their keys.
class SendGate {
 public:
  // Deliveries waiting at one destination at most; beyond them hooks.overflow.
  static constexpr size_t kBacklog = 10'000;

  struct Hooks {
    std::function<void(uint64_t)> start;                      // send this one now
    std::function<void(std::vector<uint64_t>)> start_folded;  // send these as one, in order
    // Waits for a slot, at least `wait` (again each time the slot it hoped for was taken).
    std::function<void(uint64_t, std::chrono::milliseconds wait)> waiting;
    std::function<void(uint64_t)> overflow;  // the destination's backlog is full
    std::function<void(uint64_t)> stopped;   // was waiting when the gate stopped
  };

  SendGate(boost::asio::io_context& io, SendBudget& budget, Hooks hooks)
      : io_(io), budget_(budget), hooks_(std::move(hooks)) {}

  // A delivery for the destination under rate (rate.limited()).
  void Send(uint64_t key, const std::string& destination, config::SendRate rate);
  // Ends every wait: the waiting deliveries go to hooks.stopped, and so do later ones.
  void Stop();

 private:
  struct Destination {
    config::SendRate rate;
    std::deque<uint64_t> queue;  // waiting, in arrival order
    bool asking = false;         // a request for slots is under way
    int64_t asked = 0;           // how many the request under way wants (0: one for a fold)
    bool waiting = false;        // over budget: the queue folds when the next slot frees
    std::chrono::steady_clock::time_point until;  // waiting: when the next slot frees
    std::unique_ptr<boost::asio::steady_timer> timer;
  };
  void Ask(const std::string& name, Destination& d);
  void Granted(const std::string& name, cache::SlotGrant grant);
  void Wait(const std::string& name, Destination& d, std::chrono::milliseconds wait);

  boost::asio::io_context& io_;
  SendBudget& budget_;
  Hooks hooks_;
  bool stopped_ = false;
  std::unordered_map<std::string, Destination> destinations_;
};

}  // namespace engine::internal

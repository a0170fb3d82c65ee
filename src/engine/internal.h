// Internal to the engine: the pieces of Deliveries, shared by its files and its tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "model/model.h"
#include "store/store.h"

namespace engine::internal {

// The wait before retry number `retry` (1 for the second attempt): backoff_initial doubled per
// further retry, capped at backoff_max, drawn from the upper half of that with `rng`. A
// retry_after of at most backoff_max is waited at least.
std::chrono::milliseconds RetryWait(const DeliveryOptions& o, int64_t retry,
                                    std::optional<std::chrono::seconds> retry_after,
                                    std::mt19937_64& rng);

// s with each byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// At most max_bytes bytes of valid UTF-8 text s, never cut inside a character.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// The stored form of a row (see Deliveries::BoundForStorage); max_bytes >= 1024.
void BoundRow(model::MessageLog& row, size_t max_bytes);

// Writes message-log rows in the background on a few threads of its own: pending rows in
// multi-row statements, delivery outcomes in one transaction per batch. A write that fails
// for a transient reason (kind Unavailable) waits and is tried again, in order; one that
// fails otherwise is logged ("message log write failed") and dropped. Queued writes hold at
// most max_bytes; beyond that new writes are dropped, counted and logged at most once a
// second ("message log writes dropped").
class RowWriter {
 public:
  struct Extend {
    int64_t id;
    std::chrono::milliseconds lease;
    int64_t retry_count;
  };
  using Op = std::variant<model::MessageLog, store::DeliveryOutcome, Extend>;

  RowWriter(store::Store* store, size_t max_bytes, size_t threads = 2);
  ~RowWriter();

  void Write(Op op);
  // Waits until nothing is queued or being written, or the deadline; true when idle.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  // Stops the threads; queued writes are lost. Idempotent.
  void Shutdown();
  uint64_t Dropped() const;

 private:
  void Work();
  void Run(std::vector<Op>& batch);
  base::Status Exec(const std::vector<Op>& batch);

  store::Store* store_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::condition_variable stop_;  // wakes writers pausing for the database when stopping
  std::deque<Op> queue_;
  size_t bytes_ = 0;  // of queued and in-progress writes
  size_t busy_ = 0;   // threads writing a batch
  bool stopping_ = false;
  uint64_t dropped_ = 0;
  uint64_t dropped_logged_ = 0;
  std::chrono::steady_clock::time_point last_drop_log_{};
  std::vector<std::thread> threads_;
};

}  // namespace engine::internal

// Internal to the engine: the pieces of Deliveries, shared by its files and its tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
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

// A notification's delivery to one channel: titled "<source>: <event>", sent with the channel's
// type and its configuration ("" when it has none). The notify path and the claim of a row left
// pending build it alike, so that a resumed delivery sends what the first one would have.
DeliveryJob NewDeliveryJob(std::string_view source, std::string_view event, int64_t channel_id,
                           std::string type, const std::optional<std::string>& config,
                           std::string content);

// An accepted notification's outcome as its idempotency key keeps it (its channels and render
// error, as JSON), and the outcome read back from it.
std::string KeyAnswer(const Outcome& accepted);
Outcome ReplayKeyAnswer(std::string_view answer);

// The id of the first active silence (by id) that mutes the notification, 0 when none does. A
// failed read is logged ("silence check failed") and mutes nothing.
int64_t FindSilence(store::Store& store, const base::Ctx& ctx, std::string_view source,
                    std::string_view event, const json::Object& data);

// The stored form of a row (see Deliveries::BoundForStorage); max_bytes >= 1024.
void BoundRow(model::MessageLog& row, size_t max_bytes);

// The pending rows this process holds: written or claimed by it, and neither finished (their
// outcome written) nor handed back. Deliveries renews the lease of every held row together, so
// that no claim takes one however long its delivery waits (in its destination's queue, in
// flight, for a retry, for a send slot). Safe from any thread.
class HeldRows {
 public:
  void Hold(int64_t id);
  void Drop(int64_t id);
  bool Holds(int64_t id) const;
  std::vector<int64_t> Ids() const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<int64_t> ids_;
};

// Writes message-log rows in the background on a few threads of its own: pending rows in
// multi-row statements, delivery outcomes and lease extensions in one statement per batch.
// `finished` is told the rows of each batch of outcomes once it is written, failed for good or
// dropped. A write that fails
// for a transient reason (kind Unavailable) waits and is tried again, in order; one that
// fails otherwise is logged ("message log write failed") and dropped. Queued writes hold at
// most max_bytes; beyond that new writes are dropped, counted and logged at most once a
// second ("message log writes dropped").
class RowWriter {
 public:
  using Op = std::variant<model::MessageLog, store::DeliveryOutcome, store::LeaseExtension>;
  using Finished = std::function<void(std::span<const int64_t> ids)>;

  RowWriter(store::Store* store, size_t max_bytes, size_t threads = 2, Finished finished = {});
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
  void Done(const std::vector<Op>& batch) const;

  store::Store* store_;
  const size_t max_bytes_;
  const Finished finished_;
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

// Writes the leased "pending" rows of concurrent notifications together (group commit): each
// caller queues its rows and waits; the caller at the head of the queue writes its own rows and
// those of the callers queued behind it (at most kGroupRows rows and max_statement_bytes of
// statement text, its own rows always) in one statement, then wakes them with their ids and
// status, and the next caller in the queue leads the next group. No thread of its own, and
// nothing handed over to another thread: a group is written while the others wait. A group
// that fails for a transient reason (kind Unavailable) fails each of its callers with that
// error; one that fails otherwise is written again caller by caller, so that a bad row fails
// only its own caller.
class LeasedRowBatcher {
 public:
  static constexpr size_t kGroupRows = 128;

  // instance: unique to this process, it prefixes the tokens that tell the groups' rows apart
  // where the server has no INSERT ... RETURNING (see Store::CreateLeasedMessageLogs).
  LeasedRowBatcher(store::Store* store, std::string instance)
      : store_(store), instance_(std::move(instance)) {}

  // Writes rows and sets their IDs; returns once they are committed or have failed.
  base::Status Write(std::span<model::MessageLog> rows, std::chrono::milliseconds lease,
                     size_t max_statement_bytes);

 private:
  struct Caller;
  base::Status WriteRows(std::span<model::MessageLog* const> rows, std::chrono::milliseconds lease,
                         size_t max_statement_bytes);

  store::Store* store_;
  const std::string instance_;
  std::mutex mu_;
  std::deque<Caller*> queue_;
  uint64_t groups_ = 0;  // under mu_: the number in each group's token
};

}  // namespace engine::internal

// Background message-log writes that survive a short database outage.
#include <algorithm>
#include <span>

#include "engine/internal.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace engine::internal {

namespace {

constexpr size_t kBatchRows = 64;
constexpr size_t kBatchBytes = 4 << 20;  // well below any max_allowed_packet in use
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::seconds(2);

size_t SizeOf(const RowWriter::Op& op) {
  if (auto* row = std::get_if<model::MessageLog>(&op)) {
    return 256 + row->Payload.size() + row->Content.size() + row->Source.size() + row->Event.size();
  }
  if (auto* o = std::get_if<store::DeliveryOutcome>(&op)) {
    return 256 + o->ErrorMsg.value_or("").size() + o->Response.value_or("").size();
  }
  return 64;
}

}  // namespace

RowWriter::RowWriter(store::Store* store, size_t max_bytes, size_t threads, Finished finished)
    : store_(store), max_bytes_(max_bytes), finished_(std::move(finished)) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

RowWriter::~RowWriter() { Shutdown(); }

void RowWriter::Write(Op op) {
  const size_t size = SizeOf(op);
  std::unique_lock lock(mu_);
  if (stopping_ || bytes_ + size > max_bytes_) {
    std::vector<Op> lost;
    lost.push_back(std::move(op));
    if (stopping_) {
      lock.unlock();
      Done(lost);
      return;
    }
    ++dropped_;
    metrics::CountMessageLogWriteFailure();
    auto now = std::chrono::steady_clock::now();
    if (now - last_drop_log_ >= std::chrono::seconds(1)) {
      uint64_t total = dropped_;
      uint64_t fresh = dropped_ - dropped_logged_;
      uint64_t queued = bytes_;
      dropped_logged_ = dropped_;
      last_drop_log_ = now;
      lock.unlock();
      logging::Error("message log writes dropped",
                     {{"dropped", fresh}, {"dropped_total", total}, {"queued_bytes", queued}});
    }
    if (lock.owns_lock()) lock.unlock();
    Done(lost);
    return;
  }
  bytes_ += size;
  queue_.push_back(std::move(op));
  cv_.notify_one();
}

bool RowWriter::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [&] { return queue_.empty() && busy_ == 0; });
}

void RowWriter::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  stop_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

uint64_t RowWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void RowWriter::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    // A batch holds writes of one kind, in queue order.
    std::vector<Op> batch;
    size_t bytes = 0;
    const size_t kind = queue_.front().index();
    while (!queue_.empty() && queue_.front().index() == kind && batch.size() < kBatchRows &&
           (batch.empty() || bytes + SizeOf(queue_.front()) <= kBatchBytes)) {
      bytes += SizeOf(queue_.front());
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    ++busy_;
    lock.unlock();
    Run(batch);
    Done(batch);
    lock.lock();
    --busy_;
    bytes_ -= bytes;
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
}

void RowWriter::Run(std::vector<Op>& batch) {
  auto pause = kFirstPause;
  for (;;) {
    auto st = Exec(batch);
    if (st) return;
    if (st.error().IsUnavailable()) {
      // The database is away: wait and try again, unless the process is stopping.
      std::unique_lock lock(mu_);
      if (stop_.wait_for(lock, pause, [&] { return stopping_; })) return;
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
      continue;
    }
    if (batch.size() > 1) {
      // Find the write that cannot be made; the others go through.
      for (Op& op : batch) {
        std::vector<Op> one;
        one.push_back(std::move(op));
        Run(one);
      }
      return;
    }
    metrics::CountMessageLogWriteFailure();
    logging::Error("message log write failed", {{"error", st.error()}});
    return;
  }
}

base::Status RowWriter::Exec(const std::vector<Op>& batch) {
  const base::Ctx bg = base::Ctx::Background();
  switch (batch.front().index()) {
    case 0: {
      std::vector<model::MessageLog> rows;
      rows.reserve(batch.size());
      for (const Op& op : batch) rows.push_back(std::get<model::MessageLog>(op));
      return store_->CreateMessageLogs(bg, rows);
    }
    case 1: {
      std::vector<store::DeliveryOutcome> outcomes;
      outcomes.reserve(batch.size());
      for (const Op& op : batch) outcomes.push_back(std::get<store::DeliveryOutcome>(op));
      return store_->FinishMessageLogs(bg, outcomes);
    }
    default: {
      std::vector<store::LeaseExtension> leases;
      leases.reserve(batch.size());
      for (const Op& op : batch) leases.push_back(std::get<store::LeaseExtension>(op));
      return store_->ExtendMessageLogLeases(bg, leases);
    }
  }
}

void RowWriter::Done(const std::vector<Op>& batch) const {
  if (!finished_) return;
  std::vector<int64_t> ids;
  for (const Op& op : batch) {
    if (auto* o = std::get_if<store::DeliveryOutcome>(&op)) ids.push_back(o->ID);
  }
  if (!ids.empty()) finished_(ids);
}

}  // namespace engine::internal

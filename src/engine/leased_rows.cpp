// Group commit of the "pending" rows written before notifications are answered.
#include <array>

#include "engine/internal.h"

namespace engine::internal {

struct LeasedRowBatcher::Caller {
  std::span<model::MessageLog> rows;
  size_t bytes = 0;
  bool done = false;
  base::Status status;
  std::condition_variable cv;
};

namespace {

// The rows of callers, in order.
template <typename Callers>
std::vector<model::MessageLog*> RowsOf(const Callers& callers) {
  std::vector<model::MessageLog*> rows;
  for (auto* c : callers) {
    for (model::MessageLog& row : c->rows) rows.push_back(&row);
  }
  return rows;
}

}  // namespace

base::Status LeasedRowBatcher::Write(std::span<model::MessageLog> rows,
                                     std::chrono::milliseconds lease, size_t max_statement_bytes) {
  if (rows.empty()) return {};
  Caller me;
  me.rows = rows;
  for (const model::MessageLog& row : rows) me.bytes += store::LeasedRowStatementBytes(row);

  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  me.cv.wait(lock, [&] { return me.done || queue_.front() == &me; });
  if (me.done) return me.status;

  // This caller leads: it takes the callers behind it, in order, while they fit.
  std::vector<Caller*> group{&me};
  size_t count = me.rows.size(), bytes = me.bytes;
  for (size_t i = 1; i < queue_.size(); ++i) {
    Caller* c = queue_[i];
    if (count + c->rows.size() > kGroupRows || bytes + c->bytes > max_statement_bytes) break;
    group.push_back(c);
    count += c->rows.size();
    bytes += c->bytes;
  }
  lock.unlock();

  base::Status st = WriteRows(RowsOf(group), lease, max_statement_bytes);
  if (st || st.error().IsUnavailable() || group.size() == 1) {
    for (Caller* c : group) c->status = st;
  } else {
    // Something in the group cannot be written: each caller alone, so that the others' rows
    // are written and only the bad row's caller fails.
    for (Caller* c : group) {
      c->status = WriteRows(RowsOf(std::array{c}), lease, max_statement_bytes);
    }
  }

  lock.lock();
  // The group is at the head of the queue: only a leader takes callers off it.
  for (Caller* c : group) {
    queue_.pop_front();
    c->done = true;
    if (c != &me) c->cv.notify_one();
  }
  if (!queue_.empty()) queue_.front()->cv.notify_one();
  return me.status;
}

base::Status LeasedRowBatcher::WriteRows(std::span<model::MessageLog* const> rows,
                                         std::chrono::milliseconds lease,
                                         size_t max_statement_bytes) {
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = ++groups_;
  }
  // "w-" keeps a write's token apart from the claims' "<instance>-<n>".
  const std::string token = "w-" + instance_ + "-" + std::to_string(n);
  return store_->CreateLeasedMessageLogs(base::Ctx::Background(), rows, lease, token,
                                         max_statement_bytes);
}

}  // namespace engine::internal

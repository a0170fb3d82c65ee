// Transactions: one pooled connection from begin to commit or rollback.
#include "sql/conn.h"

namespace sql {

Tx::Tx(DB* db, std::unique_ptr<Conn> conn, base::Ctx ctx)
    : db_(db), conn_(std::move(conn)), ctx_(std::move(ctx)) {}

Tx::Tx(Tx&& o) noexcept
    : db_(o.db_), conn_(std::move(o.conn_)), ctx_(std::move(o.ctx_)), done_(o.done_) {
  o.done_ = true;
}

Tx::~Tx() { (void)Rollback(); }

Status Tx::Check() {
  if (done_) return base::Fail("sql: transaction has already been committed or rolled back");
  if (ctx_.Cancelled()) {
    (void)Rollback();
    return std::unexpected(CancelledError());
  }
  return {};
}

void Tx::Finish() {
  done_ = true;
  if (conn_) db_->Release(std::move(conn_));
}

Result<ExecResult> Tx::Exec(std::string_view query, std::initializer_list<Arg> args) {
  return Exec(query, Args(args.begin(), args.size()));
}

Result<ExecResult> Tx::Exec(std::string_view query, Args args) {
  if (auto st = Check(); !st) return std::unexpected(st.error());
  return ExecOn(*conn_, query, args);
}

Result<Rows> Tx::Query(std::string_view query, std::initializer_list<Arg> args) {
  return Query(query, Args(args.begin(), args.size()));
}

Result<Rows> Tx::Query(std::string_view query, Args args) {
  if (auto st = Check(); !st) return std::unexpected(st.error());
  return QueryOn(*conn_, query, args);
}

Status Tx::Commit() {
  if (auto st = Check(); !st) return st;
  Status st = SimpleOn(*conn_, "COMMIT");
  if (!st) {
    // The outcome of a failed COMMIT is unknown; the connection is not reused.
    conn_->bad = true;
  }
  Finish();
  return st;
}

Status Tx::Rollback() {
  if (done_) return {};
  Status st = SimpleOn(*conn_, "ROLLBACK");
  // A connection whose rollback failed may still hold the transaction open: drop it, which
  // makes the server roll back.
  if (!st) conn_->bad = true;
  Finish();
  return st;
}

}  // namespace sql

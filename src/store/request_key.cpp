// Idempotency keys of notifications: what the first notification with a key was answered, for
// the repeats within a day.
#include <string>

#include "store/internal.h"

namespace store {

Result<RequestKeyClaim> Store::ClaimRequestKey(const Ctx& ctx, int64_t source_id,
                                               std::string_view key,
                                               std::chrono::milliseconds stale_after) {
  auto fail = [](const base::Error& e) { return store::fail("claim idempotency key", e); };
  const std::string digest = digestAPIKey(key);
  auto ins =
      db_->Exec(ctx, "INSERT IGNORE INTO idempotency_key (source_id, key_digest) VALUES (?, ?)",
                {source_id, digest});
  if (!ins) return fail(ins.error());
  if (ins->rows_affected == 1) return RequestKeyClaim{RequestKeyClaim::kClaimed, {}};
  // Taken: a day old or more counts as new; one left unanswered for stale_after by a process
  // that died is taken over.
  auto take = db_->Exec(ctx,
                        "UPDATE idempotency_key SET answer = NULL, created_at = NOW(3) "
                        "WHERE source_id = ? AND key_digest = ? AND (created_at < NOW(3) - "
                        "INTERVAL 1 DAY OR (answer IS NULL AND created_at < NOW(3) - INTERVAL ? "
                        "MICROSECOND))",
                        {source_id, digest, static_cast<int64_t>(stale_after.count() * 1000)});
  if (!take) return fail(take.error());
  if (take->rows_affected == 1) return RequestKeyClaim{RequestKeyClaim::kClaimed, {}};
  auto rows =
      db_->Query(ctx, "SELECT answer FROM idempotency_key WHERE source_id = ? AND key_digest = ?",
                 {source_id, digest});
  if (!rows) return fail(rows.error());
  // Gone meanwhile (a failed first one let go of it): the caller may try again.
  if (rows->empty()) return RequestKeyClaim{RequestKeyClaim::kInProgress, {}};
  std::optional<std::string> answer;
  if (auto st = (*rows)[0].Scan("answer", &answer); !st) return fail(st.error());
  if (!answer) return RequestKeyClaim{RequestKeyClaim::kInProgress, {}};
  return RequestKeyClaim{RequestKeyClaim::kAnswered, std::move(*answer)};
}

Status Store::AnswerRequestKey(const Ctx& ctx, int64_t source_id, std::string_view key,
                               std::string_view answer) {
  auto r =
      db_->Exec(ctx, "UPDATE idempotency_key SET answer = ? WHERE source_id = ? AND key_digest = ?",
                {answer, source_id, digestAPIKey(key)});
  if (!r) return fail("answer idempotency key", r.error());
  return {};
}

Status Store::ReleaseRequestKey(const Ctx& ctx, int64_t source_id, std::string_view key) {
  auto r = db_->Exec(ctx,
                     "DELETE FROM idempotency_key WHERE source_id = ? AND key_digest = ? AND "
                     "answer IS NULL",
                     {source_id, digestAPIKey(key)});
  if (!r) return fail("release idempotency key", r.error());
  return {};
}

Result<int64_t> Store::PurgeRequestKeys(const Ctx& ctx, int64_t limit) {
  auto r = db_->Exec(
      ctx, "DELETE FROM idempotency_key WHERE created_at < NOW(3) - INTERVAL 1 DAY LIMIT ?",
      {limit});
  if (!r) return fail("purge idempotency keys", r.error());
  return static_cast<int64_t>(r->rows_affected);
}

}  // namespace store

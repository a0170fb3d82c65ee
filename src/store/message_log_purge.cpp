// Deleting old message-log rows, a batch at a time.
#include <string>

#include "store/internal.h"

namespace store {

Result<int64_t> Store::PurgeMessageLogs(const Ctx& ctx, std::chrono::milliseconds older_than,
                                        int64_t limit) {
  const int64_t ageUs = older_than.count() * 1000;
  // The ids first, by a read that locks nothing; then the DELETE locks only those rows, by
  // primary key in ascending order (so concurrent purges queue instead of deadlocking), and
  // checks the conditions again, so a row a concurrent purge took, or one still pending, stays.
  auto ids = db_->Query(ctx,
                        "SELECT id FROM message_log WHERE created_at < NOW(6) - INTERVAL ? "
                        "MICROSECOND AND status <> 'pending' ORDER BY created_at LIMIT ?",
                        {ageUs, limit});
  if (!ids) return fail("purge message_log", ids.error());
  if (ids->empty()) return 0;
  std::string query =
      "DELETE FROM message_log WHERE status <> 'pending' AND created_at < NOW(6) - INTERVAL ? "
      "MICROSECOND AND id IN (";
  std::vector<sql::Arg> args;
  args.reserve(ids->size() + 1);
  args.emplace_back(ageUs);
  for (size_t i = 0; i < ids->size(); ++i) {
    int64_t id = 0;
    if (auto st = (*ids)[i].ScanAt(0, &id); !st) return fail("purge message_log", st.error());
    query += i == 0 ? "?" : ", ?";
    args.emplace_back(id);
  }
  query += ")";
  auto r = db_->ExecInline(ctx, query, args);
  if (!r) return fail("purge message_log", r.error());
  return r->rows_affected;
}

}  // namespace store

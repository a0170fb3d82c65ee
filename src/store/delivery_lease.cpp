// The leases of pending message-log rows: renewed together while a process holds them, moved
// one by one when it hands them back for later.
#include <algorithm>
#include <string>
#include <vector>

#include "store/internal.h"

namespace store {

namespace {

// Ids per statement: a few statements renew any number of rows, none of them long.
constexpr size_t kLeaseChunk = 1000;

void AppendIds(std::string& query, std::vector<sql::Arg>& args, std::span<const int64_t> ids) {
  query += " AND id IN (";
  for (size_t i = 0; i < ids.size(); ++i) {
    query += i == 0 ? "?" : ", ?";
    args.emplace_back(ids[i]);
  }
  query += ")";
}

// Runs `update` (its arguments first) for the rows of ids, kLeaseChunk at a time.
Status UpdateByIds(sql::DB& db, const Ctx& ctx, std::string_view what, std::string_view update,
                   std::initializer_list<sql::Arg> first, std::span<const int64_t> ids) {
  for (size_t at = 0; at < ids.size(); at += kLeaseChunk) {
    std::span<const int64_t> chunk = ids.subspan(at, std::min(kLeaseChunk, ids.size() - at));
    std::string query(update);
    std::vector<sql::Arg> args(first);
    args.reserve(first.size() + chunk.size());
    AppendIds(query, args, chunk);
    if (auto r = db.ExecInline(ctx, query, args); !r) return fail(what, r.error());
  }
  return {};
}

}  // namespace

Status Store::RenewMessageLogLeases(const Ctx& ctx, std::span<const int64_t> ids,
                                    std::chrono::milliseconds lease) {
  return UpdateByIds(*db_, ctx, "renew message_log leases",
                     "UPDATE message_log SET lease_until = NOW(3) + INTERVAL ? MICROSECOND "
                     "WHERE status = 'pending' AND lease_until IS NOT NULL",
                     {sql::Arg(static_cast<int64_t>(lease.count() * 1000))}, ids);
}

// A stop hands back what is in flight within its grace: a few statements for all of them.
Status Store::ReleaseMessageLogs(const Ctx& ctx, std::span<const int64_t> ids) {
  return UpdateByIds(*db_, ctx, "release message_log",
                     "UPDATE message_log SET lease_until = NOW(3), claim = NULL "
                     "WHERE status = 'pending' AND lease_until IS NOT NULL",
                     {}, ids);
}

Status Store::ExtendMessageLogLeases(const Ctx& ctx, std::span<const LeaseExtension> rows) {
  for (size_t at = 0; at < rows.size(); at += kLeaseChunk) {
    auto chunk = rows.subspan(at, std::min(kLeaseChunk, rows.size() - at));
    std::vector<sql::Arg> args;
    args.reserve(chunk.size() * 5);
    std::string query = "UPDATE message_log SET lease_until = CASE id";
    for (const LeaseExtension& e : chunk) {
      query += " WHEN ? THEN NOW(3) + INTERVAL ? MICROSECOND";
      args.emplace_back(e.ID);
      args.emplace_back(static_cast<int64_t>(e.Lease.count() * 1000));
    }
    query += " END, retry_count = CASE id";
    for (const LeaseExtension& e : chunk) {
      query += " WHEN ? THEN ?";
      args.emplace_back(e.ID);
      args.emplace_back(e.RetryCount);
    }
    query += " END WHERE status = 'pending' AND lease_until IS NOT NULL";
    std::vector<int64_t> ids;
    ids.reserve(chunk.size());
    for (const LeaseExtension& e : chunk) ids.push_back(e.ID);
    AppendIds(query, args, ids);
    if (auto r = db_->ExecInline(ctx, query, args); !r) {
      if (chunk.size() == 1) {
        return fail("extend message_log lease " + std::to_string(chunk[0].ID), r.error());
      }
      return fail("extend message_log leases", r.error());
    }
  }
  return {};
}

}  // namespace store

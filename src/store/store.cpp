// Opening and closing the pool, and the helpers every operation shares.
#include <cstdio>
#include <ctime>

#include "store/internal.h"

namespace store {

Result<std::unique_ptr<Store>> NewStore(const sql::Settings& settings, int max_connections) {
  sql::Options o;
  static_cast<sql::Settings&>(o) = settings;
  o.max_open = max_connections > 0 ? max_connections : 25;
  o.max_idle = 5;
  // Connections beyond max_idle outlive a short lull in the load: reopening one costs a
  // connect, a login and a fresh prepare of every statement it runs.
  o.idle_grace_ms = 10000;
  auto db = sql::DB::Open(o);
  if (!db) return fail("connect mysql", db.error());
  return std::make_unique<Store>(std::move(*db));
}

Store::~Store() = default;

Status Store::Close() { return db_->Close(); }

Result<std::optional<std::string>> marshalJSON(const std::optional<std::string>& raw) {
  if (!raw) return std::optional<std::string>();
  auto compact = json::Compact(*raw);
  if (!compact) return std::unexpected(compact.error());
  return std::optional<std::string>(std::move(*compact));
}

std::string localDateTime(const base::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.unix_sec);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.nsec / 1000);
  return buf;
}

void whereCreatedIn(std::string& where, std::vector<sql::Arg>& args,
                    std::array<std::string, 2>* texts, const std::optional<base::Time>& since,
                    const std::optional<base::Time>& until) {
  if (since) {
    (*texts)[0] = localDateTime(*since);
    where += " AND created_at >= ?";
    args.emplace_back((*texts)[0]);
  }
  if (until) {
    (*texts)[1] = localDateTime(*until);
    where += " AND created_at < ?";
    args.emplace_back((*texts)[1]);
  }
}

}  // namespace store

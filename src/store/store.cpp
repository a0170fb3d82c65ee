// Opening and closing the pool, and the helpers every operation shares.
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

}  // namespace store

// The settings of the shared test servers that scripts/servers.sh starts (NOTIFY_TEST_MYSQL_*,
// NOTIFY_TEST_REDIS_*), in the types of the modules that use them. Header-only: only tests that
// link the sql or redis module include it.
#pragma once

#include <cstdint>
#include <string>

#include "redis/redis.h"
#include "sql/sql.h"
#include "support/environment.h"

namespace testsupport {

// The MariaDB test server (127.0.0.1:23306, notify/notify unless the variables say otherwise),
// connected to database ("": none).
inline sql::Settings TestDatabase(std::string database = "") {
  return sql::Settings{Env("NOTIFY_TEST_MYSQL_HOST", "127.0.0.1"),
                       std::stoll(Env("NOTIFY_TEST_MYSQL_PORT", "23306")),
                       Env("NOTIFY_TEST_MYSQL_USER", "notify"),
                       Env("NOTIFY_TEST_MYSQL_PASSWORD", "notify"), std::move(database)};
}

// The Redis test server (127.0.0.1:26379 unless the variables say otherwise), database db.
inline redis::Settings TestRedis(int64_t db) {
  return redis::Settings{Env("NOTIFY_TEST_REDIS_HOST", "127.0.0.1"),
                         std::stoll(Env("NOTIFY_TEST_REDIS_PORT", "26379")), "", db};
}

}  // namespace testsupport

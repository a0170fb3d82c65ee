// The settings of the shared test servers that scripts/servers.sh starts (NOTIFY_TEST_MYSQL_*,
// NOTIFY_TEST_REDIS_*), in the types of the modules that use them. Header-only: only tests that
// link the sql or redis module include it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/ctx.h"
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

// The settings of one Redis server.
inline redis::Settings RedisAt(std::string host, int64_t port, std::string password = "",
                               int64_t db = 0) {
  redis::Settings s;
  s.host = std::move(host);
  s.port = port;
  s.password = std::move(password);
  s.db = db;
  return s;
}

// The Redis test server (127.0.0.1:26379 unless the variables say otherwise), database db.
inline redis::Settings TestRedis(int64_t db) {
  return RedisAt(Env("NOTIFY_TEST_REDIS_HOST", "127.0.0.1"),
                 std::stoll(Env("NOTIFY_TEST_REDIS_PORT", "26379")), "", db);
}

// Drops the database name on the MariaDB test server if it is there and creates it afresh with
// the tables of db/schema.sql; a failed statement is a fatal test failure (call it inside
// ASSERT_NO_FATAL_FAILURE).
inline void CreateSchemaDatabase(const std::string& name) {
  const base::Ctx bg = base::Ctx::Background();
  sql::Options admin;
  static_cast<sql::Settings&>(admin) = TestDatabase();
  auto server = sql::DB::Open(admin);
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_TRUE((*server)->Exec(bg, "DROP DATABASE IF EXISTS " + name));
  ASSERT_TRUE((*server)->Exec(
      bg, "CREATE DATABASE " + name + " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"));
  sql::Options in_db;
  static_cast<sql::Settings&>(in_db) = TestDatabase(name);
  auto db = sql::DB::Open(in_db);
  ASSERT_TRUE(db) << db.error().message;
  for (const std::string& stmt : SchemaStatements()) {
    auto r = (*db)->Exec(bg, stmt);
    ASSERT_TRUE(r) << stmt << ": " << r.error().message;
  }
}

}  // namespace testsupport

// What a test takes from its surroundings: the project's files (CTest sets NOTIFY_SOURCE_DIR),
// the shared test servers of scripts/servers.sh (NOTIFY_TEST_MYSQL_*, NOTIFY_TEST_REDIS_*) and
// free loopback ports.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The variable's value; fallback when it is unset or empty.
std::string Env(const char* name, const char* fallback);

// The project root; "." when NOTIFY_SOURCE_DIR is unset.
std::string SourceDir();

struct MariaDbAddress {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};
// The shared MariaDB test server (127.0.0.1:23306, notify/notify unless the variables say
// otherwise).
MariaDbAddress TestMariaDb();

struct RedisAddress {
  std::string host;
  int port = 0;
};
// The shared Redis test server (127.0.0.1:26379 unless the variables say otherwise).
RedisAddress TestRedis();

// The statements of db/schema.sql: split at a ';' that ends a line, "--" comment lines dropped,
// without the final ';'.
std::vector<std::string> SchemaStatements();

// A loopback port that was free a moment ago (0 when none could be had).
int FreePort();

}  // namespace testsupport

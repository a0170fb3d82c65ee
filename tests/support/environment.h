// What a test takes from its surroundings: the project's files (CTest sets NOTIFY_SOURCE_DIR)
// and free loopback ports. The shared test servers' settings are in support/test_servers.h.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The variable's value; fallback when it is unset or empty.
std::string Env(const char* name, const char* fallback);

// The project root; "." when NOTIFY_SOURCE_DIR is unset.
std::string SourceDir();

// The statements of db/schema.sql: split at a ';' that ends a line, "--" comment lines dropped,
// without the final ';'.
std::vector<std::string> SchemaStatements();

// A loopback port that was free a moment ago (0 when none could be had).
int FreePort();

}  // namespace testsupport

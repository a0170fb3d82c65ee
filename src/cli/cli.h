// The command line of the service:
//
//   notifyd [--config PATH] [--check-config] [--init-db] [--print-schema] [--version] [--help]
//
// --config PATH (or --config=PATH) names the settings file (default: config/config.yaml under
// the working directory when it exists, else /etc/notifyd/config.yaml; config::DefaultPath).
// --init-db creates the tables the database lacks from the built-in schema, checks the others
// against it and exits 0, or 1 when a table differs or the database fails; --print-schema
// writes the built-in schema and exits 0. --check-config loads and checks the settings, prints
// the effective values with passwords and keys masked and exits 0, or 1 when they cannot be
// loaded or are unusable. --version prints the version and build details, --help the usage;
// both exit 0. An unknown flag, a stray argument or --config without a path prints the usage
// on standard error and exits 2. Without flags the service starts as it always did.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cli {

inline constexpr int kExitUsage = 2;

struct Options {
  enum class Action { kServe, kCheckConfig, kInitDb, kPrintSchema, kVersion, kHelp };
  Action action = Action::kServe;
  std::string config_path;  // Parse fills in config::DefaultPath() when --config is absent
};

// Reads argv[1..argc). When several actions are asked for, --help wins over --version,
// --version over --print-schema, that over --check-config, and that over --init-db. Errors name the
// offending argument ("unknown flag: --x").
base::Result<Options> Parse(int argc, const char* const* argv);

std::string Usage();

// What this binary is: the version, the source revision it was built from ("unknown" outside
// a git checkout), the build type and the compiler.
struct BuildInfo {
  std::string_view version;
  std::string_view commit;
  std::string_view build_type;
  std::string_view compiler;
};
const BuildInfo& Build();

// "notifyd <version>" and one line per build detail.
std::string VersionText();

// --check-config: the effective settings go to out, problems to err. Returns the exit status.
int CheckConfig(const std::string& path, std::FILE* out, std::FILE* err);

}  // namespace cli

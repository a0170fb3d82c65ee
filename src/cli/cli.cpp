// Flag parsing and the --check-config and --version answers.
#include "cli/cli.h"

#include "config/config.h"

namespace cli {

base::Result<Options> Parse(int argc, const char* const* argv) {
  Options opts;
  bool help = false, version = false, check = false, init_db = false, print_schema = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--check-config") {
      check = true;
    } else if (arg == "--init-db") {
      init_db = true;
    } else if (arg == "--print-schema") {
      print_schema = true;
    } else if (arg == "--config") {
      if (i + 1 >= argc) return base::Fail("flag needs an argument: --config");
      opts.config_path = argv[++i];
    } else if (arg.starts_with("--config=")) {
      opts.config_path = std::string(arg.substr(9));
    } else if (arg.starts_with("-")) {
      return base::Fail("unknown flag: " + std::string(arg));
    } else {
      return base::Fail("unexpected argument: " + std::string(arg));
    }
    if (arg.starts_with("--config") && opts.config_path.empty()) {
      return base::Fail("flag needs an argument: --config");
    }
  }
  if (help) {
    opts.action = Options::Action::kHelp;
  } else if (version) {
    opts.action = Options::Action::kVersion;
  } else if (print_schema) {
    opts.action = Options::Action::kPrintSchema;
  } else if (check) {
    opts.action = Options::Action::kCheckConfig;
  } else if (init_db) {
    opts.action = Options::Action::kInitDb;
  }
  if (opts.config_path.empty()) opts.config_path = config::DefaultPath();
  return opts;
}

std::string Usage() {
  return "usage: notifyd [--config PATH] [--check-config] [--init-db] [--print-schema] "
         "[--version] [--help]\n"
         "\n"
         "  --config PATH   settings file (default config/config.yaml when it exists,\n"
         "                  else /etc/notifyd/config.yaml)\n"
         "  --check-config  load and check the settings, print the effective values\n"
         "                  (passwords and keys masked), exit 0 when usable, else 1\n"
         "  --init-db       create the missing tables from the built-in schema, check the\n"
         "                  others against it; exit 0, or 1 when a table differs\n"
         "  --print-schema  print the built-in schema (db/schema.sql)\n"
         "  --version       print the version and build details\n"
         "  --help          print this text\n";
}

std::string VersionText() {
  const BuildInfo& b = Build();
  return "notifyd " + std::string(b.version) + "\ncommit: " + std::string(b.commit) +
         "\nbuild: " + std::string(b.build_type) + "\ncompiler: " + std::string(b.compiler) + "\n";
}

int CheckConfig(const std::string& path, std::FILE* out, std::FILE* err) {
  auto cfg = config::Load(path);
  if (!cfg) {
    std::fprintf(err, "notifyd: %s\n", cfg.error().message.c_str());
    return 1;
  }
  std::string shown = config::Describe(*cfg);
  std::fwrite(shown.data(), 1, shown.size(), out);
  auto problems = config::Validate(*cfg);
  for (const auto& p : problems) std::fprintf(err, "notifyd: %s\n", p.c_str());
  if (cfg->server.admin_key.empty()) {
    std::fprintf(err,
                 "notifyd: warning: server.admin_key is empty; the administration API "
                 "refuses every request\n");
  }
  return problems.empty() ? 0 : 1;
}

}  // namespace cli

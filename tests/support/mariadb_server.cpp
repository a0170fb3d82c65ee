#include "support/mariadb_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "support/environment.h"

extern char** environ;

namespace testsupport {

PrivateMariaDb::PrivateMariaDb() {
  char tmpl[] = "/tmp/notify_sql_it.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::string cmd = "mariadb-install-db --no-defaults --datadir=" + dir_ +
                    "/data --user=$(id -un) --auth-root-authentication-method=normal "
                    "--skip-test-db >" +
                    dir_ + "/install.log 2>&1";
  // On a loaded machine the bootstrap server now and then fails to come up: one more try
  // on a clean data directory, then the installer's own words in the failure.
  bool installed = false;
  for (int attempt = 0; attempt < 2 && !installed; ++attempt) {
    std::filesystem::remove_all(dir_ + "/data");
    installed = std::system(cmd.c_str()) == 0;
  }
  if (!installed) {
    std::ifstream log(dir_ + "/install.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    throw std::runtime_error("mariadb-install-db failed: " + text);
  }
  port_ = FreePort();
}

PrivateMariaDb::~PrivateMariaDb() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PrivateMariaDb::Start() {
  std::vector<std::string> argv = {"mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + dir_ + "/data",
                                   "--socket=" + dir_ + "/sock",
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--skip-grant-tables",
                                   "--skip-name-resolve",
                                   "--innodb-buffer-pool-size=16M",
                                   "--log-error=" + dir_ + "/err.log",
                                   "--pid-file=" + dir_ + "/pid"};
  if (geteuid() == 0) argv.push_back("--user=root");
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  if (posix_spawnp(&pid_, "mariadbd", nullptr, nullptr, cargv.data(), environ) != 0) {
    throw std::runtime_error("cannot start mariadbd");
  }
}

void PrivateMariaDb::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = 0;
}

}  // namespace testsupport

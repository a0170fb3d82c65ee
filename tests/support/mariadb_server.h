// A MariaDB server of the test's own (mariadb-install-db into a temporary directory, then
// mariadbd on a free loopback port, grant tables skipped), so that stopping it disturbs nobody
// else. The constructor throws when the installation fails, with the installer's log.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class PrivateMariaDb {
 public:
  PrivateMariaDb();
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  int port() const { return port_; }
  // Starts mariadbd as a child process; it accepts connections some seconds later.
  void Start();
  // Stops it (SIGTERM) and reaps it.
  void Stop();

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace testsupport

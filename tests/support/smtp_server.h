// Test support for the e-mail sender: a certificate authority made with the openssl command
// line (trusted through SSL_CERT_FILE while it exists) and runs of the scriptable SMTP server
// tests/support/smtp_server.py on the loopback interface.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A CA, a server certificate for "localhost" and 127.0.0.1 signed by it, and a self-signed
// certificate for the same names, in a fresh temporary directory. While it exists the CA is
// the only root the process trusts (SSL_CERT_FILE).
struct TestPki {
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string dir, ca, cert, key, self_signed_cert, self_signed_key;
};

struct Session {
  std::string first;               // the first bytes the client sent
  std::vector<std::string> lines;  // commands, without line endings
  bool tls = false;                // the session ended under TLS
  std::string data;                // DATA as it came over the wire, without the final "."
};

// One run of the SMTP server script with the given flags; terminated when destroyed.
class SmtpServer {
 public:
  SmtpServer(const TestPki& pki, std::vector<std::string> flags, bool self_signed = false);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return port_; }
  // Waits (up to 10 s) for the transcripts of n finished sessions and returns them all.
  std::vector<Session> Sessions(size_t n = 1) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string transcript_;
};

}  // namespace testsupport

// Internal to the e-mail sender: a TCP/TLS connection with deadlines and the client side of an
// SMTP conversation on it (greeting, EHLO/HELO, STARTTLS, AUTH PLAIN, MAIL, RCPT, DATA, QUIT).
// Server answers that are not the expected code become errors printed as "<code> <text>", the
// lines of a multi-line answer joined by line feeds.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace adapter::smtp {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// "host:port", with brackets around an IPv6 literal.
std::string JoinHostPort(std::string_view host, int64_t port);

class Conn {
 public:
  // Connects to host:port (every resolved address in turn until one answers). On failure
  // *transient (when given) tells whether another try may succeed: yes for a refused or timed
  // out connection or a temporary name-lookup failure, no for an invalid port or unknown name.
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& host, int64_t port,
                                                  Deadline deadline, bool* transient = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // TLS handshake on the open connection, verifying the server's certificate against the
  // system's trusted roots (OpenSSL's default paths, which honour SSL_CERT_FILE and
  // SSL_CERT_DIR) for server_name, a DNS name or an IP address. Plain text still buffered from
  // before the handshake is discarded.
  base::Status Handshake(const std::string& server_name, Deadline deadline);

  base::Status Write(std::string_view data, Deadline deadline);
  // One line without its line ending (LF or CR LF).
  base::Result<std::string> ReadLine(Deadline deadline);

  bool tls() const { return ssl_ != nullptr; }
  // True after an I/O failure: the conversation cannot go on (no QUIT is worth sending).
  bool broken() const { return broken_; }
  // True after a failure of the network itself (time-out, reset, closed by the peer), as
  // opposed to a refused certificate or a malformed answer.
  bool io_failed() const { return io_failed_; }

 private:
  Conn(int fd, std::string peer);
  base::Error IoError(const char* op, int err);
  // Waits until fd is ready for reading (want_read) or writing; false at the deadline.
  bool Wait(bool want_read, Deadline deadline);
  // Reads some bytes into rbuf_.
  base::Status Fill(Deadline deadline);

  int fd_ = -1;
  std::string peer_;  // "ip:port" for messages
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int last_errno_ = 0;  // errno of the last failed socket call made by OpenSSL
  std::string rbuf_;
  bool broken_ = false;
  bool io_failed_ = false;

  friend struct SocketBio;
};

class Client {
 public:
  Client(std::unique_ptr<Conn> conn, std::string server_name,
         std::chrono::milliseconds command_timeout);

  // Reads the greeting, which must be 220.
  base::Status Greet();
  // EHLO localhost, HELO localhost when EHLO is refused; done once, the outcome remembered.
  base::Status Hello();
  // Whether the server advertised the extension (false when the greeting command failed).
  bool Extension(std::string_view name);
  // STARTTLS, the handshake for the server name, EHLO again.
  base::Status StartTLS();
  // AUTH PLAIN with an initial response. Refuses to send credentials off TLS unless the server
  // is this machine ("unencrypted connection"), and when host is not the server name ("wrong
  // host name"); on any failure the conversation is ended with QUIT.
  base::Status AuthPlain(std::string_view user, std::string_view password, std::string_view host);
  base::Status Mail(std::string_view from);
  base::Status Rcpt(std::string_view to);
  base::Status Data();
  // Message bytes after DATA: bare LF sent as CR LF, leading dots doubled.
  base::Status WriteData(std::string_view msg);
  // Ends the data with "." and reads the answer, which must be 250.
  base::Status CloseData();
  // QUIT (skipped when the connection is already broken or closed) and close.
  void Quit();
  void Close();

  bool tls() const { return conn_ && conn_->tls(); }

  // The last line of the server's last answer ("250 2.0.0 queued"); QUIT's answer is left
  // out. Empty before the first answer.
  const std::string& LastReply() const { return last_reply_; }
  // Whether the conversation so far failed in a way worth another try: the network failed or
  // the server's last answer was a 4xx reply. QUIT is left out.
  bool TransientFailure() const;

 private:
  struct Reply {
    int code = 0;
    std::string message;
  };
  base::Result<Reply> ReadResponse(int expect, Deadline deadline);
  base::Result<Reply> Cmd(int expect, std::string line);
  base::Status Ehlo();
  Deadline NextDeadline() const { return Clock::now() + timeout_; }

  std::unique_ptr<Conn> conn_;
  std::string server_name_;
  std::chrono::milliseconds timeout_;
  bool did_hello_ = false;
  bool has_ext_ = false;  // false after HELO: no extensions known
  std::map<std::string, std::string> ext_;
  std::optional<base::Error> hello_error_;
  int dot_state_ = 0;
  std::string last_reply_;
  int last_code_ = 0;
  bool io_failed_ = false;  // the closed connection's io_failed()
};

}  // namespace adapter::smtp

// TCP and TLS connections with deadlines for the SMTP client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "adapter/smtp_client.h"

namespace adapter::smtp {
namespace {

// Implements Conn, a non-blocking socket where every wait is a poll bounded by the caller's
// deadline. Dial resolves the host and tries each address in order, keeping the first error.
// Handshake later puts OpenSSL over the same descriptor through SocketBio, after which Write and
// Fill use SSL_write and SSL_read instead of send and recv. ReadLine builds lines from rbuf_,
// calling Fill as needed. A failure sets broken_, which makes later Write and Fill calls refuse at
// once; network failures also set io_failed_, which separates them from certificate or protocol
// failures. kMaxLine ends a connection that buffers more than 64 KiB without a newline.
constexpr size_t kMaxLine = 64 * 1024;

// Messages in the lower-case style of the rest of the service ("connection refused").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lowers only the first letter, and only when the second is not also a capital, so "Connection
  // refused" becomes "connection refused" while a text opening with two capitals is left as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

int MillisLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // The value is clamped to the range 0 to 1e9 ms so it fits poll's int timeout. Once the deadline
  // has passed, the result is 0 and poll returns at once.
  return left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
}

std::string AddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  int port = 0;
  // Families other than IPv4 and IPv6 leave ip empty and port 0, which gives ":0".
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    port = ntohs(in6->sin6_port);
  }
  return JoinHostPort(ip, port);
}

bool IsIPLiteral(const std::string& host) {
  // The buffer is sized for an in6_addr, which is large enough for either address family.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The last OpenSSL error's reason, without the library's error-code prefix.
std::string OpenSSLReason() {
  // Takes the newest error and then clears the whole queue, so stale entries do not show up in the
  // next failure message.
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "handshake failed";
  const char* reason = ERR_reason_error_string(e);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// Socket BIO that sends with MSG_NOSIGNAL: a peer that resets the connection must not raise
// SIGPIPE in a process that has not chosen to ignore it.
struct SocketBio {
  // On EAGAIN or EINTR the retry flag makes OpenSSL report WANT_WRITE, and the caller then polls.
  // The errno is kept in last_errno_ for the error messages in Handshake, Write and Fill.
  static int Write(BIO* b, const char* data, int len) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ssize_t n = send(c->fd_, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0) {
      c->last_errno_ = errno;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    }
    return static_cast<int>(n);
  }
  static int Read(BIO* b, char* buf, int len) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ssize_t n = recv(c->fd_, buf, static_cast<size_t>(len), 0);
    if (n < 0) {
      c->last_errno_ = errno;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    } else if (n == 0) {
      // Clearing last_errno_ on end of stream is what lets Handshake and Fill tell a peer close
      // (0) apart from a socket error.
      c->last_errno_ = 0;
    }
    return static_cast<int>(n);
  }
  // Only flush reports success; every other control command returns 0.
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static BIO_METHOD* Method() {
    // The method table is built once on first use; C++ makes this function-local static
    // initialization thread-safe. It is never freed.
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp socket");
      BIO_meth_set_write(m, &Write);
      BIO_meth_set_read(m, &Read);
      BIO_meth_set_ctrl(m, &Ctrl);
      BIO_meth_set_create(m, &Create);
      return m;
    }();
    return m;
  }
};

std::string JoinHostPort(std::string_view host, int64_t port) {
  std::string s;
  // Any colon marks an IPv6 literal. For example, ("::1", 25) gives "[::1]:25" and ("mx", 25)
  // gives "mx:25".
  if (host.find(':') != std::string_view::npos) {
    s.append("[").append(host).append("]");
  } else {
    s.append(host);
  }
  return s + ":" + std::to_string(port);
}

Conn::Conn(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

Conn::~Conn() {
  if (ssl_) {
    // Best effort close_notify; the socket is non-blocking, so this never waits.
    if (!broken_) SSL_shutdown(ssl_);
    // SSL_free also frees the BIO that SSL_set_bio attached, so the BIO is not freed separately.
    // The descriptor is closed last.
    SSL_free(ssl_);
    ERR_clear_error();
  }
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& host, int64_t port,
                                               Deadline deadline, bool* transient) {
  bool ignored;
  if (transient == nullptr) transient = &ignored;
  *transient = false;
  // Ports outside 0 to 65535 are refused before lookup and are never transient.
  if (port < 0 || port > 65535) {
    return base::Fail("dial tcp: address " + std::to_string(port) + ": invalid port");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV matches the decimal service string built below. AI_ADDRCONFIG limits results to
  // address families the machine has configured.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // An empty host means this machine, as for any dialer.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    *transient = rc == EAI_AGAIN || rc == EAI_SYSTEM;
    return base::Fail("dial tcp: lookup " + host + ": " + why);
  }
  std::optional<base::Error> first;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    std::string peer = AddrText(ai->ai_addr);
    // A non-blocking socket makes connect return EINPROGRESS, so Wait can bound the connect by the
    // deadline.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      if (!first) {
        first = base::Error{"dial tcp " + peer + ": socket: " + ErrnoText(errno),
                            base::ErrorKind::kUnavailable};
      }
      continue;
    }
    // Wrapping the descriptor at once means it is closed when c is dropped after a failed attempt.
    std::unique_ptr<Conn> c(new Conn(fd, peer));
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (!c->Wait(false, deadline)) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof err;
          // Once poll reports the socket writable, SO_ERROR holds the connect result: 0 on
          // success, otherwise the errno.
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err == 0) {
      freeaddrinfo(res);
      return c;
    }
    // Only the first address's error is reported; later failures are dropped.
    if (!first) {
      first = base::Error{"dial tcp " + peer + ": " +
                              (err == ETIMEDOUT ? "i/o timeout" : "connect: " + ErrnoText(err)),
                          base::ErrorKind::kUnavailable};
    }
  }
  freeaddrinfo(res);
  *transient = first.has_value();  // a socket or connection failure
  if (!first) {
    first = base::Error{"dial tcp " + JoinHostPort(host, port) + ": no address",
                        base::ErrorKind::kUnavailable};
  }
  return std::unexpected(*first);
}

bool Conn::Wait(bool want_read, Deadline deadline) {
  pollfd p{fd_, static_cast<short>(want_read ? POLLIN : POLLOUT), 0};
  for (;;) {
    int n = poll(&p, 1, MillisLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    // EINTR retries poll with the remaining time recomputed. Any other poll error returns true, so
    // the following I/O call reports the errno.
    if (errno != EINTR) return true;  // let the next call report the failure
  }
}

// Marks the connection both broken and network-failed. ETIMEDOUT is shown as "i/o timeout", giving
// messages such as "write tcp <peer>: i/o timeout".
base::Error Conn::IoError(const char* op, int err) {
  broken_ = true;
  io_failed_ = true;
  return base::Error{std::string(op) + " tcp " + peer_ + ": " +
                         (err == ETIMEDOUT ? "i/o timeout" : ErrnoText(err)),
                     base::ErrorKind::kUnavailable};
}

base::Status Conn::Handshake(const std::string& server_name, Deadline deadline) {
  if (server_name.empty()) return base::Fail("tls: no server name to verify the certificate for");
  // Plain text buffered before the STARTTLS answer was read must not be treated as TLS data.
  rbuf_.clear();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return base::Fail("tls: " + OpenSSLReason());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx_);
  // With SSL_VERIFY_PEER, SSL_connect fails when the certificate chain or name check fails.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  BIO* bio = ssl_ ? BIO_new(SocketBio::Method()) : nullptr;
  if (!bio) return base::Fail("tls: " + OpenSSLReason());
  // Gives SocketBio this Conn, so it reaches fd_ and records last_errno_.
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // An IP literal is matched against the certificate's IP entries and sends no SNI. A DNS name is
  // sent as SNI and checked as a host name, with partial wildcards such as "a*.example.com"
  // refused.
  if (IsIPLiteral(server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl_, server_name.c_str());
  }
  for (;;) {
    // Clearing the queue before each attempt makes OpenSSLReason describe this attempt only.
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // Waits in whichever direction OpenSSL asked for, within the same deadline, across all
      // handshake rounds.
      if (!Wait(e == SSL_ERROR_WANT_READ, deadline)) {
        broken_ = true;
        io_failed_ = true;
        return base::Fail("tls handshake with " + peer_ + ": i/o timeout");
      }
      continue;
    }
    broken_ = true;
    long verify = SSL_get_verify_result(ssl_);
    // The verify result is checked first, so a refused certificate is reported as such and
    // io_failed_ stays false.
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return base::Fail(std::string("tls: failed to verify certificate: ") +
                        X509_verify_cert_error_string(verify));
    }
    // A SYSCALL error with an empty error queue is a socket-level failure: either an errno or,
    // when last_errno_ is 0, the peer closing ("EOF").
    if (e == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
      io_failed_ = true;
      return base::Fail("tls handshake with " + peer_ + ": " +
                        (last_errno_ ? ErrnoText(last_errno_) : std::string("EOF")));
    }
    return base::Fail("tls handshake with " + peer_ + ": " + OpenSSLReason());
  }
}

base::Status Conn::Write(std::string_view data, Deadline deadline) {
  if (broken_) return base::Fail("write tcp " + peer_ + ": use of a broken connection");
  while (!data.empty()) {
    // Chunks are capped at 1 MiB so the length fits the int that SSL_write takes.
    int chunk = data.size() > (1 << 20) ? (1 << 20) : static_cast<int>(data.size());
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_write(ssl_, data.data(), chunk);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!Wait(e == SSL_ERROR_WANT_READ, deadline))
          return std::unexpected(IoError("write", ETIMEDOUT));
        continue;
      }
      // A syscall error that carries an errno counts as a network failure. Anything else below
      // only sets broken_, without io_failed_.
      if (e == SSL_ERROR_SYSCALL && last_errno_)
        return std::unexpected(IoError("write", last_errno_));
      broken_ = true;
      return base::Fail("write tcp " + peer_ + ": " + OpenSSLReason());
    }
    ssize_t n = send(fd_, data.data(), static_cast<size_t>(chunk), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!Wait(false, deadline)) return std::unexpected(IoError("write", ETIMEDOUT));
      continue;
    }
    // When send returns 0 with no errno, the failure is reported as EPIPE.
    return std::unexpected(IoError("write", n < 0 ? errno : EPIPE));
  }
  return {};
}

// Returns after the first bytes arrive, not when a line is complete; ReadLine loops until it finds
// a newline.
base::Status Conn::Fill(Deadline deadline) {
  if (broken_) return base::Fail("read tcp " + peer_ + ": use of a broken connection");
  char buf[4096];
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        rbuf_.append(buf, static_cast<size_t>(n));
        return {};
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!Wait(e == SSL_ERROR_WANT_READ, deadline))
          return std::unexpected(IoError("read", ETIMEDOUT));
        continue;
      }
      broken_ = true;
      // Both a TLS close_notify and a bare socket EOF become the plain message "EOF", which
      // ReadLine recognizes by its text.
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && last_errno_ == 0)) {
        io_failed_ = true;
        ERR_clear_error();
        return base::Fail("EOF");
      }
      if (e == SSL_ERROR_SYSCALL) return std::unexpected(IoError("read", last_errno_));
      return base::Fail("read tcp " + peer_ + ": " + OpenSSLReason());
    }
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      rbuf_.append(buf, static_cast<size_t>(n));
      return {};
    }
    if (n == 0) {
      broken_ = true;
      io_failed_ = true;
      return base::Fail("EOF");
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!Wait(true, deadline)) return std::unexpected(IoError("read", ETIMEDOUT));
      continue;
    }
    return std::unexpected(IoError("read", errno));
  }
}

base::Result<std::string> Conn::ReadLine(Deadline deadline) {
  // scanned skips bytes already searched, so each Fill only searches the newly added data.
  size_t scanned = 0;
  for (;;) {
    size_t nl = rbuf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = rbuf_.substr(0, nl);
      rbuf_.erase(0, nl + 1);
      // Removing a trailing CR makes both LF and CR LF line endings work.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = rbuf_.size();
    // The limit applies only while no newline has been found, so a large buffer that holds several
    // complete lines does not trip it.
    if (rbuf_.size() > kMaxLine) {
      broken_ = true;
      return base::Fail("smtp: answer line too long");
    }
    auto st = Fill(deadline);
    if (!st) {
      // An EOF that leaves part of a line buffered becomes "unexpected EOF". An EOF between lines
      // passes through as "EOF".
      if (st.error().message == "EOF" && !rbuf_.empty()) return base::Fail("unexpected EOF");
      return std::unexpected(st.error());
    }
  }
}

}  // namespace adapter::smtp

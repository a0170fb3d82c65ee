// Redis client for one server, safe for concurrent use.
//
// A Client keeps a small pool of blocking hiredis connections. Each new connection is dialled
// with a short connect time-out, gets a short send/receive time-out, and is authenticated
// (AUTH, when a password is set) and switched to the configured database (SELECT, when not 0)
// before its first use. A connection that fails in any way is closed and never reused; the next
// command dials a fresh one. So while the server is down or stalled, commands fail within the
// time-outs instead of hanging, and once it is back the client works again by itself.
// Idle connections that rested a second, or that were idle when another connection was lost,
// are checked for a closed peer before reuse; a command whose unchecked connection turns out
// closed by the server (not timed out) is sent once more on another. So a server restart does
// not cost failed commands. Constructing a Client makes the process ignore SIGPIPE (unless it has
// a handler of its own), so that writing to a vanished server is a failed command.
//
// Server error replies come back as errors carrying the server's text: NOSCRIPT is NotFound
// (the script is not loaded), LOADING, BUSY, MASTERDOWN and TRYAGAIN are Unavailable, any
// other is Internal. Transport failures, time-outs, a closed client, a full pool and a
// cancelled Ctx are Unavailable. A nil reply is a value (Reply::Kind::Nil); NilError() is the
// conventional error for a missing key.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace redis {

using base::Result;
using base::Status;

// "redis: nil", kind NotFound: what a lookup of a missing key reports.
base::Error NilError();

// Where the server is: the redis section of the configuration.
struct Settings {
  std::string host;  // empty in the configuration: the service runs without Redis
  int64_t port = 0;
  std::string password;  // empty: no AUTH
  int64_t db = 0;        // 0: no SELECT
};

// The settings and the client's pool and time-outs, which the configuration does not set.
struct Options : Settings {
  int pool_size = 16;  // connections open at most at the same time
  std::chrono::milliseconds dial_timeout{300};
  std::chrono::milliseconds command_timeout{300};  // per send and per receive
  std::chrono::milliseconds pool_timeout{1000};    // wait for a free connection
};

// "host:port".
std::string Addr(const Settings& o);

// A decoded reply. Error replies are never Replies; they are returned as errors.
struct Reply {
  enum class Kind { Nil, Status, String, Integer, Array };
  Kind kind = Kind::Nil;
  std::string str;  // Status and String
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool is_nil() const { return kind == Kind::Nil; }
};

// A Lua script with its SHA-1 digest (computed once, at construction).
class Script {
 public:
  explicit Script(std::string source);
  const std::string& source() const { return source_; }
  const std::string& sha1() const { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;
};

// Lower-case hex SHA-1 digest of data.
std::string Sha1Hex(std::string_view data);

class Client {
 public:
  // Dials nothing; the first command opens the first connection.
  explicit Client(Options opts);
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command (binary-safe arguments) and waits for its reply. A cancelled ctx fails
  // with "context canceled" before anything is sent.
  Result<Reply> Do(const base::Ctx& ctx, std::span<const std::string_view> args);
  Result<Reply> Do(const base::Ctx& ctx, std::initializer_list<std::string_view> args) {
    return Do(ctx, std::span<const std::string_view>(args.begin(), args.size()));
  }

  // PING; succeeds only on the reply PONG. It takes at most one dial and three commands'
  // time-outs (AUTH, SELECT, PING).
  Status Ping(const base::Ctx& ctx);

  // EVALSHA of the script's digest; when the server does not know the script (NOSCRIPT), EVAL
  // of its full text. One round trip once the server has seen the script.
  Result<Reply> Run(const base::Ctx& ctx, const Script& script,
                    std::span<const std::string_view> keys, std::span<const std::string_view> args);

  // Closes the idle connections; busy ones are closed when they come back. Later commands fail
  // with "redis: client is closed". Safe to call more than once.
  Status Close();

  const Options& options() const { return opts_; }

 private:
  struct Pool;
  Result<Reply> roundTrip(const base::Ctx& ctx, std::span<const std::string_view> args);
  Result<Reply> roundTripOnce(const base::Ctx& ctx, std::span<const std::string_view> args,
                              bool& lostUnchecked);
  Options opts_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace redis

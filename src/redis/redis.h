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
// Sentinel mode (Settings::sentinels set): the server is the primary that the sentinels name
// for master_name. The client asks them (in order, the first that answers) when it dials and
// knows no primary, checks with ROLE that a new connection reaches a primary (never a replica),
// forgets the primary after a failed dial, a lost connection or a READONLY reply, and follows
// the sentinels' +switch-master announcements on a thread of its own (connections to the old
// primary are then dropped as they come back).
//
// reconnect: after a transport failure (dial, send or receive) the client is "away": commands
// fail at once with "redis: server away, reconnecting" (kind Unavailable) without touching the
// network, while one background thread pings with a bounded back-off (200 ms doubling to 5 s);
// when a ping answers, Options::on_recovered runs on that thread (its commands go through) and,
// when it succeeds, commands flow again. Without reconnect every command tries the network.
//
// Server error replies come back as errors carrying the server's text: NOSCRIPT is NotFound
// (the script is not loaded), LOADING, BUSY, MASTERDOWN and TRYAGAIN are Unavailable, any
// other is Internal. Transport failures, time-outs, a closed client, a full pool and a
// cancelled Ctx are Unavailable. A nil reply is a value (Reply::Kind::Nil); NilError() is the
// conventional error for a missing key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // Sentinel mode: "host:port" of each sentinel; host and port above are then not used.
  std::vector<std::string> sentinels;
  std::string master_name;        // the primary's name at the sentinels
  std::string sentinel_password;  // AUTH at the sentinels; empty: none
  // A client whose server is away keeps trying in the background and is used again once it
  // answers (also when it was away at start-up).
  bool reconnect = false;

  // A Redis server is configured: a host, or sentinels.
  bool Configured() const { return !host.empty() || !sentinels.empty(); }
};

class Client;

// The settings and the client's pool and time-outs, which the configuration does not set.
struct Options : Settings {
  int pool_size = 16;  // connections open at most at the same time
  std::chrono::milliseconds dial_timeout{300};
  std::chrono::milliseconds command_timeout{300};  // per send and per receive
  std::chrono::milliseconds pool_timeout{1000};    // wait for a free connection
  std::chrono::milliseconds probe_min{200};        // reconnect: first wait between pings
  std::chrono::milliseconds probe_max{5000};       // reconnect: longest wait between pings

  // Events of the connection, each called on the client's own background threads, never
  // under its locks. on_recovered (reconnect) runs before commands are let through again and
  // may use the client; an error keeps it away. on_lost reports the failure that made it away;
  // on_switched a primary announced by the sentinels ("host:port").
  std::function<base::Status(Client&)> on_recovered;
  std::function<void(const base::Error&)> on_lost;
  std::function<void(const std::string&)> on_switched;
};

// "host:port"; in sentinel mode "sentinel:<master_name>".
std::string Addr(const Settings& o);

// "host:port" split at its last colon; an address without a port, or with a port that is not a
// number in 1-65535, is an error naming it.
struct Endpoint {
  std::string host;
  int64_t port = 0;
};
base::Result<Endpoint> ParseEndpoint(std::string_view addr);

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

  // reconnect: the client is away (commands fail at once while it probes).
  bool Away() const;

 private:
  struct Pool;
  struct Background;
  friend struct Background;
  // The server to dial: the configured one, or the primary the sentinels name (asked when none
  // is known). generation names the address; connections of an older one are not reused.
  Result<Endpoint> target(uint64_t& generation);
  // Sentinel mode: forgets the primary of that generation so that the next dial asks again.
  void forgetPrimary(uint64_t generation);
  // Sentinel mode: new connections go to primary (a switch the sentinels announced, or found
  // after resubscribing; only_if_known: not while no primary is known yet, which the next dial
  // asks for anyway).
  void moveTo(const Endpoint& primary, bool only_if_known);
  void markAway(const base::Error& e);
  Result<Reply> roundTrip(const base::Ctx& ctx, std::span<const std::string_view> args);
  Result<Reply> roundTripOnce(const base::Ctx& ctx, std::span<const std::string_view> args,
                              bool& lostUnchecked);
  Options opts_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Background> bg_;  // reconnect probe and sentinel watch; null when neither
};

}  // namespace redis

// Opening, checking and closing single client connections.
#include "sql/conn.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sql/error.h"

namespace sql {

namespace {

std::once_flag library_once;

}  // namespace

Conn::~Conn() {
  for (auto& [query, stmt] : stmts) mysql_stmt_close(stmt);
  if (mysql) mysql_close(mysql);
}

Result<std::vector<Node>> NodesOf(const Settings& s) {
  if (s.hosts.empty()) return std::vector<Node>{Node{s.host, s.port}};
  std::vector<Node> out;
  for (const std::string& h : s.hosts) {
    Node n;
    size_t colon = h.rfind(':');
    n.host = h.substr(0, colon);
    if (colon != std::string::npos) {
      std::string_view port = std::string_view(h).substr(colon + 1);
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n.port);
      if (ec != std::errc() || end != port.data() + port.size() || n.port < 1 || n.port > 65535) {
        return base::Fail("database.hosts: " + h + ": invalid port");
      }
    }
    if (n.host.empty()) return base::Fail("database.hosts: " + h + ": no host");
    out.push_back(std::move(n));
  }
  return out;
}

namespace {

// Whether a node takes writes: not read-only and, on Galera, synced (wsrep_local_state 4).
Status TakesWrites(Conn& c, const Node& node) {
  auto rows = QueryInlineOn(
      c,
      "SELECT @@global.read_only, (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME = 'WSREP_LOCAL_STATE')",
      {});
  if (!rows) return std::unexpected(rows.error());
  std::string readOnly, state;
  if (rows->size() == 1) {
    (void)(*rows)[0].ScanAt(0, &readOnly);
    std::optional<std::string> st;
    (void)(*rows)[0].ScanAt(1, &st);
    state = st.value_or("");
  }
  std::string addr = node.host + ":" + std::to_string(node.port);
  if (readOnly == "1")
    return base::Fail("node " + addr + " is read-only", base::ErrorKind::kUnavailable);
  if (!state.empty() && state != "4") {
    return base::Fail("node " + addr + " is not synced (wsrep_local_state " + state + ")",
                      base::ErrorKind::kUnavailable);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Conn>> Connect(const Options& opts, const Node& node, bool check) {
  // mysql_library_init is not thread-safe; every later mysql_init relies on it.
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  auto c = std::make_unique<Conn>();
  c->mysql = mysql_init(nullptr);
  if (!c->mysql) return base::Fail("Error 2008 (HY000): MySQL client ran out of memory");
  MYSQL* m = c->mysql;
  // The client library counts whole seconds (0: none). A server that hangs answers neither a
  // statement nor a new connection's handshake: both are bounded by the statement time-out.
  auto ms = std::clamp<int64_t>(opts.statement_timeout.count(), 0, int64_t{1} << 40);
  unsigned int io_timeout = static_cast<unsigned int>((ms + 999) / 1000);
  unsigned int connect_timeout = static_cast<unsigned int>(opts.connect_timeout_sec);
  if (io_timeout > 0 && io_timeout < connect_timeout) connect_timeout = io_timeout;
  unsigned int protocol = MYSQL_PROTOCOL_TCP;  // "localhost" must not mean the Unix socket
  my_bool off = 0;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The pool decides about reconnecting; a silent reconnect would lose prepared statements
  // and transactions behind the caller's back.
  mysql_options(m, MYSQL_OPT_RECONNECT, &off);
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &off);
  if (!mysql_real_connect(m, node.host.c_str(), opts.user.c_str(), opts.password.c_str(),
                          opts.database.c_str(), static_cast<unsigned int>(node.port), nullptr,
                          0)) {
    return std::unexpected(ConnError(m));
  }
  if (check) {
    if (auto st = TakesWrites(*c, node); !st) return std::unexpected(st.error());
  }
  return c;
}

bool LooksAlive(const Conn& c) {
  // An idle connection must not have anything to read: readable means the server closed it
  // (restart, wait_timeout, KILL) or sent an error packet before closing.
  my_socket fd = mysql_get_socket(c.mysql);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, 0);
  if (n < 0) return false;
  return n == 0;
}

Status SimpleOn(Conn& c, std::string_view query) {
  if (mysql_real_query(c.mysql, query.data(), query.size()) != 0) {
    base::Error e = ConnError(c.mysql);
    if (IsConnectionLevel(mysql_errno(c.mysql))) c.bad = true;
    return std::unexpected(e);
  }
  // Transaction control returns no rows; drain anything unexpected to keep the protocol in
  // step.
  if (MYSQL_RES* r = mysql_store_result(c.mysql)) mysql_free_result(r);
  return {};
}

Status PingOn(Conn& c) {
  if (mysql_ping(c.mysql) != 0) {
    base::Error e = ConnError(c.mysql);
    c.bad = true;
    return std::unexpected(e);
  }
  return {};
}

ServerInfo ParseServerVersion(std::string_view text) {
  ServerInfo info;
  info.mariadb = text.find("MariaDB") != std::string_view::npos;
  // MariaDB 10 and later greet as "5.5.5-<version>" so that MySQL 5 replicas accept them;
  // Connector/C drops the prefix, other clients may not.
  constexpr std::string_view kReplicaPrefix = "5.5.5-";
  if (info.mariadb && text.starts_with(kReplicaPrefix)) text.remove_prefix(kReplicaPrefix.size());
  info.version = std::string(text);
  // "<major>.<minor>.<patch>" and whatever follows ("-MariaDB-log", "-0ubuntu0.22.04.1").
  int64_t parts[3] = {0, 0, 0};
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc() || parts[i] > 99 || (i < 2 && (next == end || *next != '.'))) {
      return info;  // number stays 0: no version known
    }
    if (i < 2) p = next + 1;
  }
  info.number = parts[0] * 10000 + parts[1] * 100 + parts[2];
  return info;
}

base::Error CancelledError() {
  return base::Error{"context canceled", base::ErrorKind::kUnavailable};
}

}  // namespace sql

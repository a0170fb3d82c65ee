// The service's HTTP front: a router with route groups and middleware chains, and a server.
//
// Routing. Routes are registered per method on an Engine or on a RouterGroup made from it. A
// path segment ":name" is a parameter (matches one non-empty segment); a static segment wins
// over a parameter at the same place. A group's middleware runs only for routes registered on
// that group (or a group made from it) after the middleware was added; Engine::Use middleware
// runs for every route registered afterwards and for unmatched requests. Register everything
// before serving: the route table is read without locks while requests run.
//
// Answers the router gives by itself:
//   - no route for the path and method (a known path with another method included):
//     404, Content-Type "text/plain", body "404 page not found", after the engine middleware;
//   - the path differs from a route of the same method only by a trailing slash (and is not
//     "/"): 301 for GET, 307 for any other method, Location = the request path with the slash
//     added or removed, query string kept; no middleware runs.
//
// Handlers. A chain is middleware then handler, each a HandlerFunc. Middleware calls Next()
// to run the rest of the chain, or Abort*() to stop it (the later steps do not run). Handlers
// fill the response with JSON()/Data(); the first write fixes status and content type, later
// writes append to the body. Handlers run on a bounded worker pool (they may block on the
// database); a route registered with Exec::kInline runs on a network thread and must never
// block. An exception that escapes the chain is caught by Recovery() (install it first with
// Engine::Use): it writes a crash report with a stack trace to standard error and answers 500
// with an empty body. Throwing AbortHandler drops the connection without an answer and
// without a report.
//
// Server. HTTP/1.1 with keep-alive over Boost.Asio; a few network threads do all socket I/O
// and never block. A request body larger than max_body_bytes is refused with 413
// {"error":"request body too large"} before it is read. Malformed requests get 400 (431 for
// headers beyond max_header_bytes) and the connection is closed. Time-outs (each off when
// zero): a new connection must deliver its request line and headers within header_timeout,
// a kept-alive one may then wait idle_timeout for its next request and has header_timeout from
// that request's first byte; a request that has begun but is not complete in time is answered
// 408 and closed, a connection that sent nothing is closed silently. The body must arrive
// within body_timeout of the header, and an answer must be taken by the client within
// write_timeout. At max_connections open connections, a new one takes the place of the one
// that has waited longest for a request's head (half-sent or not begun), and is closed at once
// when every connection is past its head; beyond max_connections_per_ip connections from one
// client address, new ones from it are closed at once. When
// accepting fails (out of descriptors), the listener retries after a pause that grows up to a
// second, while established connections are served on.
// Shutdown stops accepting, closes idle connections, lets requests in flight finish up to a
// deadline and then runs the registered shutdown hooks with the same deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace http {

// Header lines in arrival order; names are compared without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;
// Query values by key, each key's values in the order they came.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // request-target: "/path?query"
  Headers headers;
  std::string body;
  unsigned version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string remote_addr;  // "ip:port" of the client, empty when unknown
};

struct Response {
  int status = 200;
  Headers headers;  // set by the handler (Content-Type, Location ...)
  std::string body;
  bool drop_connection = false;  // close without answering (AbortHandler, unrecovered crash)

  // First value of a header (case-insensitive name), "" when absent.
  const std::string& Header(std::string_view name) const;
};

// Thrown by a handler to drop the client connection without writing an answer.
class AbortHandler : public std::exception {
 public:
  const char* what() const noexcept override { return "net/http: abort Handler"; }
};

class Context;
class Engine;
using HandlerFunc = std::function<void(Context&)>;

// Where a route's chain runs: on the worker pool (default) or on the network thread.
enum class Exec { kPool, kInline };

namespace detail {
struct Access;
}

class Context {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- request ---
  const Request& Req() const { return req_; }
  const std::string& Method() const { return req_.method; }
  // The URL path, percent-decoded.
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // The matched route's pattern ("/api/v1/sources/:id"), "" when no route matched.
  const std::string& FullPath() const { return full_path_; }
  // First value of a request header (case-insensitive name), "" when absent.
  const std::string& Header(std::string_view name) const;
  const std::string& Body() const { return req_.body; }
  // Value of a path parameter, "" when the route has none of that name.
  const std::string& Param(std::string_view name) const;
  // First value of a query key, URL-decoded; nullopt when the key is absent.
  std::optional<std::string> Query(std::string_view key) const;
  // All query values. Pairs with a bad escape or a ';' are skipped.
  const QueryValues& QueryAll() const;
  // Cancelled when the client goes away while the chain runs, and once the chain has ended.
  base::Ctx Ctx() const { return ctx_; }

  // --- values attached by middleware ---
  template <class T>
  void Set(std::string key, std::shared_ptr<T> value) {
    SetValue(std::move(key), std::const_pointer_cast<std::remove_const_t<T>>(std::move(value)),
             typeid(T));
  }
  // The value stored under key if it was stored as the same type T, else null.
  template <class T>
  std::shared_ptr<T> Get(std::string_view key) const {
    const Value* v = FindValue(key);
    if (v == nullptr || *v->type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(v->ptr);
  }
  bool Has(std::string_view key) const { return FindValue(key) != nullptr; }

  // --- chain ---
  void Next();
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int status);
  void AbortWithJSON(int status, std::string body);
  // Records an error on the request (not shown to the client).
  void Error(std::string message) { errors_.push_back(std::move(message)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // --- response ---
  void JSON(int status, std::string body) { Data(status, kContentTypeJSON, std::move(body)); }
  void Data(int status, std::string_view content_type, std::string body);
  // Sets the status without writing (ignored once written).
  void Status(int status);
  // Sets a response header, replacing earlier values (ignored once written).
  void SetHeader(std::string name, std::string value);
  bool Written() const { return written_; }
  int ResponseStatus() const { return status_; }
  const std::string& ResponseBody() const { return body_; }

 private:
  friend struct detail::Access;
  struct Value {
    std::shared_ptr<void> ptr;
    const std::type_info* type;
  };
  explicit Context(Request req);
  void SetValue(std::string key, std::shared_ptr<void> ptr, const std::type_info& type);
  const Value* FindValue(std::string_view key) const;

  Request req_;
  std::string path_, raw_query_, full_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  mutable std::optional<QueryValues> query_;
  std::vector<std::pair<std::string, Value>> values_;
  std::vector<std::string> errors_;
  base::Ctx ctx_;

  std::shared_ptr<const std::vector<HandlerFunc>> chain_;
  int index_ = -1;
  bool not_found_ = false;

  int status_ = 200;
  bool written_ = false;
  Headers resp_headers_;
  std::string body_;
  bool drop_ = false;
};

class RouterGroup {
 public:
  // Adds middleware to this group; it runs for routes registered on it from now on.
  RouterGroup& Use(HandlerFunc middleware);
  // A subgroup: path joined to this group's, starting with this group's middleware.
  RouterGroup Group(std::string_view relative_path) const;

  RouterGroup& Handle(std::string_view method, std::string_view relative_path, HandlerFunc h,
                      Exec exec = Exec::kPool);
  RouterGroup& GET(std::string_view p, HandlerFunc h, Exec e = Exec::kPool) {
    return Handle("GET", p, std::move(h), e);
  }
  RouterGroup& POST(std::string_view p, HandlerFunc h, Exec e = Exec::kPool) {
    return Handle("POST", p, std::move(h), e);
  }
  RouterGroup& PUT(std::string_view p, HandlerFunc h, Exec e = Exec::kPool) {
    return Handle("PUT", p, std::move(h), e);
  }
  RouterGroup& PATCH(std::string_view p, HandlerFunc h, Exec e = Exec::kPool) {
    return Handle("PATCH", p, std::move(h), e);
  }
  RouterGroup& DELETE(std::string_view p, HandlerFunc h, Exec e = Exec::kPool) {
    return Handle("DELETE", p, std::move(h), e);
  }

  const std::string& BasePath() const { return base_; }

 protected:
  RouterGroup(Engine* engine, std::string base, std::vector<HandlerFunc> handlers)
      : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)) {}

  Engine* engine_;
  std::string base_;
  std::vector<HandlerFunc> handlers_;
};

class Router;

class Engine : public RouterGroup {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine-wide middleware: every route registered afterwards, and unmatched requests.
  Engine& Use(HandlerFunc middleware);

  // The first route registration error (duplicate route, bad path, conflicting parameter
  // names); Server::Listen fails with it.
  base::Status Err() const;

  // Serves one request on the calling thread, exactly as the server would, except for the
  // connection-level headers (Date, Content-Length, Connection). For tests.
  Response ServeHTTP(Request req);

 private:
  friend class RouterGroup;
  friend struct detail::Access;
  std::unique_ptr<Router> router_;
};

// The crash-recovery middleware; install it first.
HandlerFunc Recovery();

struct ServerOptions {
  int port = 0;      // 0: the system picks one
  std::string bind;  // the address to listen on (an IP literal); empty: every interface
  size_t max_body_bytes = 10 << 20;
  size_t max_header_bytes = 1 << 20;  // request line and header fields together
  int io_threads = 2;
  int worker_threads = 32;     // at most; started as the load needs them
  int worker_min_threads = 2;  // kept at rest
  size_t worker_queue = 4096;  // requests waiting for a worker; beyond it: 503
  // Zero: no limit (see the module comment).
  std::chrono::milliseconds header_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds body_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  size_t max_connections = 0;
  size_t max_connections_per_ip = 0;  // open connections from one client address; 0: no cap
};

// Raises the soft limit on open descriptors to the hard limit and returns the new soft limit.
// Error: "raise descriptor limit: <cause>".
base::Result<uint64_t> RaiseDescriptorLimit();

class Server {
 public:
  using Options = ServerOptions;
  using Clock = std::chrono::steady_clock;
  using ShutdownHook = std::function<base::Status(Clock::time_point deadline)>;

  // The engine must outlive the server.
  Server(Engine& engine, Options options);
  ~Server();  // stops everything at once (no grace), waits for running handlers
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "bind:port" (every interface when bind is empty); returns the bound port. Errors read
  // like "listen tcp :8080: bind: address already in use".
  base::Result<int> Listen();
  // Serves until Shutdown is called (listening first if Listen was not called), then returns
  // success; returns an error only when listening fails.
  base::Status Serve();
  // Stops accepting at once, closes idle connections, waits until every connection with a
  // request in flight has answered (they are closed after their answer), then runs the hooks
  // with the same deadline. Error "context deadline exceeded" when requests outlive the
  // deadline, else the first hook's error.
  base::Status Shutdown(Clock::time_point deadline);
  // Hooks to drain background work within the shutdown deadline; the first Shutdown runs
  // them, in the order registered.
  void OnShutdown(ShutdownHook hook);

  int Port() const;  // the bound port, -1 before Listen

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

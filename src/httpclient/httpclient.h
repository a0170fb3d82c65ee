// The process-wide outgoing HTTP client: JSON POSTs to webhooks, on libcurl.
//
// One Client owns a curl multi handle driven by a loop thread of its own (curl_multi_poll,
// woken by curl_multi_wakeup when work is submitted). Transfers share the multi handle's
// connection cache, so deliveries to the same host reuse idle connections; finished easy
// handles are pooled. Each host gets at most Options::max_host_connections connections; more
// requests to it wait for one inside the client (their time-out runs while they wait; one that
// runs out fails with "Timeout was reached: no connection to the host became free within
// 30000 ms"). A
// request that got nothing at all back on a kept-alive connection (the server closed it just as
// the request went out) is sent once more on a fresh connection; no other failure is repeated.
// Submit() never blocks: it queues the request and the callback runs later on the loop thread.
// Post() is the blocking convenience for callers that already run on a background thread (the
// channel senders); never call it from the loop thread (a callback).
//
// Behaviour of every request: connect time-out (TCP and TLS handshake) 10 s, whole-request
// time-out 30 s, only http and https (also after a redirect), redirects followed up to 5 times
// with curl's default method handling (a 301/302/303 answer turns the POST into a GET without a
// body, 307/308 repeat the POST with its body), proxies taken from the environment as curl
// does, no "Expect: 100-continue". Up to 64 KiB of the response body is drained so the
// connection can be reused (the first Request::keep_body bytes are kept for the caller),
// anything longer makes the client drop the connection (the status code still counts).
//
// A request that cannot be carried out fails with curl's description of the error followed by
// its detail, e.g. "Couldn't connect to server: Failed to connect to 127.0.0.1 port 1 after 0
// ms: Couldn't connect to server". The URL is never part of a message (webhook URLs carry
// access tokens). An empty URL, and a URL holding a NUL or another control character (which
// curl would cut short or refuse later), fail at once without touching the network.
// IsTransient tells the failures worth another try (refused, reset, time-outs) from the rest.
//
// Thread-safe. Destroying a Client (or Shutdown()) stops the loop thread and fails every
// queued or running transfer with "http client shut down"; later submissions fail the same way.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace httpclient {

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  // Redirects followed; 0 (the default) follows none and answers the 3xx itself. A webhook
  // must not be moved elsewhere by its host: a followed 302 turns the POST into a GET, and the
  // Location may name any address.
  long max_redirects = 0;
  // Connections open at once to one host and port. Further requests to it wait inside the
  // client for one of them to become free: a receiver sees a bounded number of connections
  // however many deliveries are queued for it, and they are reused rather than churned. 0: no
  // cap (a burst then opens as many connections as there are requests in flight, and receivers
  // such as nginx at its worker_connections drop the surplus, unanswered).
  long max_host_connections = 32;
  // Connections kept open over all hosts. When a request ends with more open (busy or idle),
  // the one idle longest is closed, so at rest at most this many remain.
  long max_idle_connections = 64;
  // A connection idle for longer than this (counted in whole seconds, so up to a second more)
  // is not used again but closed: servers end idle keep-alive connections after a few seconds
  // (5 s is common), and a request sent as the server closes its end gets no answer.
  std::chrono::seconds idle_timeout{3};
};

struct Request {
  std::string url;
  std::string content_type;  // sent as the Content-Type header when not empty
  std::string body;          // POSTed as it is
  size_t keep_body = 0;      // how many bytes of the answer's body to keep in Response::body
  std::string method = {};   // empty: POST; else sent as the method (PUT, PATCH) with the body
  // Further header lines, "Name: value". A line holding CR or LF fails the request at once
  // (it would add header lines of its own).
  std::vector<std::string> headers = {};
};

struct Response {
  long status = 0;          // the final status code (after redirects, when followed)
  std::string body;         // the first Request::keep_body bytes of the final answer's body
  std::string retry_after;  // the final answer's Retry-After header, trimmed; "" when absent
};

// True for a failed request that may well succeed when tried again: the connection was
// refused, reset or closed before an answer, a time-out passed, or the client shut down before
// the request could be made.
bool IsTransient(const base::Error& err);

// The host a request's connections are counted against (Options::max_host_connections), as
// curl bundles them: "host:port" in lower case, the port filled in from the scheme (443 for
// https, else 80) when the URL has none.
std::string HostKey(std::string_view url);

using Callback = std::function<void(base::Result<Response>)>;

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues a POST. The callback is called exactly once, on the client's loop thread (or on the
  // caller's thread when the request is refused before queueing: empty URL, client shut down);
  // it must be quick and must not call Post().
  void Submit(Request request, Callback done);

  // Blocking POST: Submit and wait for the outcome.
  base::Result<Response> Post(Request request);

  // Stops the loop thread and fails all outstanding transfers. Idempotent.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client shared by the whole process, created on first use with the default Options. It
// is never destroyed (background deliveries may outlive main); ShutdownShared() stops it.
Client& Shared();
void ShutdownShared();

}  // namespace httpclient

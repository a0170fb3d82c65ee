// The multi-handle loop behind httpclient::Client.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "httpclient/httpclient.h"

namespace httpclient {
namespace {

constexpr size_t kMaxDrainedBody = 64 * 1024;
constexpr size_t kMaxPooledHandles = 16;
constexpr const char* kShutDown = "http client shut down";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  Request request;
  Callback done;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  size_t drained = 0;
  bool cut = false;  // we stopped reading a long body on purpose
  std::string kept;  // the start of the current answer's body
  std::string retry_after;
  bool resent = false;  // sent a second time, on a fresh connection
  std::string host;     // HostKey of the URL while the host's connections are counted
  std::chrono::steady_clock::time_point started;  // taken up by the loop thread
  std::chrono::milliseconds timeout{0};           // what is left of the whole-request limit

  // Forgets what the previous try of the request received.
  void Rewind() {
    errbuf[0] = '\0';
    drained = 0;
    cut = false;
    kept.clear();
    retry_after.clear();
  }

  ~Transfer() { curl_slist_free_all(headers); }
};

// Reading a short body keeps the connection reusable; only its start is kept, when asked for.
size_t Drain(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  if (t->kept.size() < t->request.keep_body) {
    t->kept.append(data, std::min(n, t->request.keep_body - t->kept.size()));
  }
  t->drained += n;
  if (t->drained > kMaxDrainedBody) {
    t->cut = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  return n;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Header lines of every answer, redirects included: a status line starts a new answer, so what
// is kept always belongs to the last one.
size_t Header(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  constexpr std::string_view kRetryAfter = "retry-after:";
  if (StartsWithNoCase(line, "http/")) {
    t->kept.clear();
    t->retry_after.clear();
  } else if (StartsWithNoCase(line, kRetryAfter)) {
    t->retry_after = Trim(line.substr(kRetryAfter.size()));
  }
  return n;
}

bool IsTransientCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:     // refused, unreachable
    case CURLE_OPERATION_TIMEDOUT:  // connect or whole-request time-out
    case CURLE_SEND_ERROR:          // reset while sending
    case CURLE_RECV_ERROR:          // reset while receiving
    case CURLE_GOT_NOTHING:         // closed without an answer
    case CURLE_PARTIAL_FILE:        // closed in the middle of the answer
      return true;
    default:
      return false;
  }
}

// A server may end a kept-alive connection just as the client sends the next request on it (its
// idle time-out or request limit, or a server at its connection limit closing idle ones); the
// request then gets no answer at all. Sending it again on a fresh connection is what HTTP
// clients do for that case, and only for that one: nothing came back, and every try of the
// transfer ran on a connection that had already carried an earlier request. curl does it
// itself, but its tries may each take another stale connection from its cache, and after 5 it
// gives up ("Connection died, tried 5 times before giving up"). A fresh connection that answers
// nothing is left alone: its server may have acted on the request.
bool UnansweredOnReusedConnection(CURL* e, CURLcode code) {
  if (code != CURLE_GOT_NOTHING && code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR) {
    return false;
  }
  long new_connections = -1, header_bytes = -1;
  curl_off_t body_bytes = -1;
  return curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &new_connections) == CURLE_OK &&
         curl_easy_getinfo(e, CURLINFO_HEADER_SIZE, &header_bytes) == CURLE_OK &&
         curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &body_bytes) == CURLE_OK &&
         new_connections == 0 && header_bytes == 0 && body_bytes == 0;
}

bool HasControl(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string CurlMessage(CURLcode code, const char* errbuf) {
  std::string msg = curl_easy_strerror(code);
  std::string detail = errbuf ? errbuf : "";
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (!detail.empty()) msg.append(": ").append(detail);
  return msg;
}

void Call(Callback& cb, base::Result<Response> r) {
  // A throwing callback must not take the loop thread down with it.
  try {
    cb(std::move(r));
  } catch (...) {
  }
}

}  // namespace

struct Client::Impl {
  Options options;
  CURLM* multi = nullptr;
  std::thread loop;

  std::mutex mu;
  std::deque<std::unique_ptr<Transfer>> queue;  // guarded by mu
  bool stopping = false;                        // guarded by mu
  // The loop waits in curl_multi_poll, or is about to: a submission must wake it. Otherwise it
  // takes the queue up before it waits again, and a wake-up (a write to curl's socket pair
  // and an early return from the poll) would be wasted.
  bool polling = false;  // guarded by mu

  // Owned by the loop thread while it runs, by Shutdown afterwards.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
  std::vector<CURL*> pool;
  // Transfers beyond a host's connection cap wait here rather than inside curl, where each
  // would hold a configured easy handle and be walked by every curl_multi_perform; they are
  // handed to curl, oldest first, as the host's transfers end.
  struct Host {
    long running = 0;  // transfers of this host handed to curl
    std::deque<std::unique_ptr<Transfer>> waiting;
  };
  std::unordered_map<std::string, Host> hosts;
  size_t waiting = 0;  // over all hosts

  explicit Impl(Options o) : options(o) {
    GlobalInit();
    multi = curl_multi_init();
    if (multi) {
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.max_idle_connections);
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.max_host_connections);
      loop = std::thread([this] { Run(); });
    }
  }

  CURL* TakeHandle() {
    if (!pool.empty()) {
      CURL* e = pool.back();
      pool.pop_back();
      return e;
    }
    return curl_easy_init();
  }

  void ReturnHandle(CURL* e) {
    if (pool.size() < kMaxPooledHandles) {
      curl_easy_reset(e);  // keeps the handle's caches, forgets the options
      pool.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  bool Configure(CURL* e, Transfer* t) {
    const Request& r = t->request;
    t->headers = curl_slist_append(t->headers, r.content_type.empty()
                                                   ? "Content-Type:"
                                                   : ("Content-Type: " + r.content_type).c_str());
    t->headers = curl_slist_append(t->headers, "Expect:");
    for (const std::string& h : r.headers) {
      if (h.find_first_of("\r\n") != std::string::npos) return false;
      t->headers = curl_slist_append(t->headers, h.c_str());
    }
    if (!t->headers) return false;
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
      if (curl_easy_setopt(e, opt, value) != CURLE_OK) ok = false;
    };
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    set(CURLOPT_POSTFIELDS, r.body.data());
    if (!r.method.empty()) set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    set(CURLOPT_HTTPHEADER, t->headers);
    set(CURLOPT_USERAGENT, "notifyd");
    set(CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, options.max_redirects);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(t->timeout.count()));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, t->errbuf);
    set(CURLOPT_WRITEFUNCTION, &Drain);
    set(CURLOPT_WRITEDATA, static_cast<void*>(t));
    set(CURLOPT_HEADERFUNCTION, &Header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(t));
    set(CURLOPT_PRIVATE, static_cast<void*>(t));
    return ok;
  }

  // Hands the transfer to curl; false when it failed at once (its callback has run).
  bool Start(std::unique_ptr<Transfer> t) {
    CURL* e = TakeHandle();
    if (!e) {
      Call(t->done, base::Fail("http client: cannot create a transfer"));
      return false;
    }
    if (!Configure(e, t.get())) {
      ReturnHandle(e);
      Call(t->done, base::Fail("http client: cannot configure the transfer"));
      return false;
    }
    CURLMcode mc = curl_multi_add_handle(multi, e);
    if (mc != CURLM_OK) {
      ReturnHandle(e);
      Call(t->done, base::Fail(std::string("http client: ") + curl_multi_strerror(mc)));
      return false;
    }
    active.emplace(e, std::move(t));
    return true;
  }

  // A submitted transfer: its time starts now; it goes to curl at once unless its host has all
  // its connections busy.
  void Admit(std::unique_ptr<Transfer> t) {
    t->started = std::chrono::steady_clock::now();
    t->timeout = options.request_timeout;
    if (options.max_host_connections <= 0) {
      Start(std::move(t));
      return;
    }
    t->host = HostKey(t->request.url);
    auto it = hosts.try_emplace(t->host).first;
    if (it->second.running >= options.max_host_connections) {
      it->second.waiting.push_back(std::move(t));
      waiting++;
      return;
    }
    it->second.running++;
    if (!Start(std::move(t))) Release(it);
  }

  // One transfer of the host has ended: its connection goes to the next waiting transfer that
  // still has time left, with only that time left to it.
  void Release(std::unordered_map<std::string, Host>::iterator it) {
    Host& h = it->second;
    h.running--;
    while (h.running < options.max_host_connections && !h.waiting.empty()) {
      std::unique_ptr<Transfer> t = std::move(h.waiting.front());
      h.waiting.pop_front();
      waiting--;
      auto left = Left(*t, std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) {
        WaitedOut(std::move(t));
        continue;
      }
      t->timeout = left;
      h.running++;
      if (!Start(std::move(t))) h.running--;
    }
    if (h.running == 0 && h.waiting.empty()) hosts.erase(it);
  }

  void Release(const std::string& host) {
    if (auto it = hosts.find(host); it != hosts.end()) Release(it);
  }

  // What is left of the transfer's whole-request limit at now, in whole ms rounded up.
  std::chrono::milliseconds Left(const Transfer& t,
                                 std::chrono::steady_clock::time_point now) const {
    return options.request_timeout -
           std::chrono::duration_cast<std::chrono::milliseconds>(now - t.started);
  }

  void WaitedOut(std::unique_ptr<Transfer> t) {
    Call(t->done, base::Fail(NoFreeConnectionMessage(), base::ErrorKind::kUnavailable));
  }

  // Fails the waiting transfers whose time is up although no connection of their host ended
  // (one stuck past its own limit); returns how long until the next one's time is up.
  std::chrono::milliseconds ExpireWaiting() {
    std::chrono::milliseconds next{1000};
    if (waiting == 0) return next;
    auto now = std::chrono::steady_clock::now();
    for (auto& [key, h] : hosts) {
      while (!h.waiting.empty() && Left(*h.waiting.front(), now) <= std::chrono::milliseconds(0)) {
        std::unique_ptr<Transfer> t = std::move(h.waiting.front());
        h.waiting.pop_front();
        waiting--;
        WaitedOut(std::move(t));
      }
      if (!h.waiting.empty()) next = std::min(next, Left(*h.waiting.front(), now));
    }
    std::erase_if(
        hosts, [](const auto& kv) { return kv.second.running == 0 && kv.second.waiting.empty(); });
    return next;
  }

  // A request whose host has all its connections busy waits inside curl; when its time runs out
  // there, curl blames the step it was about to start ("Failed to resolve host ..." even for an
  // address). Such a request got no connection before the whole-request limit: none was made,
  // none was used up to sending, and the limit has passed (a connect or resolve time-out of its
  // own comes at the shorter connect limit, so the elapsed time is held against the midpoint of
  // the two limits rather than the request limit itself: curl's clock and ours differ slightly).
  bool WaitedOutForAConnection(CURL* e, CURLcode code, const Transfer& t) const {
    if (code != CURLE_OPERATION_TIMEDOUT || options.connect_timeout >= options.request_timeout) {
      return false;
    }
    long new_connections = -1;
    curl_off_t pretransfer_us = -1;
    return curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &new_connections) == CURLE_OK &&
           curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us) == CURLE_OK &&
           new_connections == 0 && pretransfer_us == 0 &&
           std::chrono::steady_clock::now() - t.started >=
               options.connect_timeout + (options.request_timeout - options.connect_timeout) / 2;
  }

  std::string NoFreeConnectionMessage() const {
    return std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
           ": no connection to the host became free within " +
           std::to_string(options.request_timeout.count()) + " ms";
  }

  // Sends the transfer's request once more, on a connection of its own; false when it cannot.
  bool Resend(CURL* e, Transfer* t) {
    if (curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L) != CURLE_OK ||
        curl_multi_add_handle(multi, e) != CURLM_OK) {
      return false;
    }
    t->resent = true;
    t->Rewind();  // the callbacks run again only from the next curl_multi_perform
    return true;
  }

  void Finish(CURL* e, CURLcode code) {
    curl_multi_remove_handle(multi, e);
    auto it = active.find(e);
    if (!it->second->resent && UnansweredOnReusedConnection(e, code) &&
        Resend(e, it->second.get())) {
      return;
    }
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    std::string msg = code == CURLE_OK                       ? std::string()
                      : WaitedOutForAConnection(e, code, *t) ? NoFreeConnectionMessage()
                                                             : CurlMessage(code, t->errbuf);
    ReturnHandle(e);
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t->cut && status > 0)) {
      Call(t->done, Response{status, std::move(t->kept), std::move(t->retry_after)});
    } else {
      Call(t->done, base::Fail(std::move(msg), IsTransientCode(code) ? base::ErrorKind::kUnavailable
                                                                     : base::ErrorKind::kInternal));
    }
    if (!t->host.empty()) Release(t->host);
  }

  void Run() {
    std::deque<std::unique_ptr<Transfer>> incoming;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        polling = false;
        if (stopping) break;
        incoming.swap(queue);
      }
      for (auto& t : incoming) Admit(std::move(t));
      incoming.clear();

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) Finish(m->easy_handle, m->data.result);
      }
      auto wait = ExpireWaiting();
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping || !queue.empty()) continue;
        polling = true;
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)),
                      nullptr);
    }
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
      stopping = true;
      if (multi) curl_multi_wakeup(multi);
    }
    if (loop.joinable()) loop.join();
    std::deque<std::unique_ptr<Transfer>> left;
    {
      std::lock_guard<std::mutex> lock(mu);
      left.swap(queue);
    }
    for (auto& [e, t] : active) {
      curl_multi_remove_handle(multi, e);
      curl_easy_cleanup(e);
      Call(t->done, base::Fail(kShutDown, base::ErrorKind::kUnavailable));
    }
    active.clear();
    for (auto& [key, h] : hosts) {
      for (auto& t : h.waiting) left.push_back(std::move(t));
    }
    hosts.clear();
    waiting = 0;
    for (auto& t : left) Call(t->done, base::Fail(kShutDown, base::ErrorKind::kUnavailable));
    for (CURL* e : pool) curl_easy_cleanup(e);
    pool.clear();
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(options)) {}

Client::~Client() { impl_->Shutdown(); }

void Client::Shutdown() { impl_->Shutdown(); }

void Client::Submit(Request request, Callback done) {
  if (request.url.empty()) {
    Call(done, base::Fail(std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)) + ": empty URL",
                          base::ErrorKind::kInvalid));
    return;
  }
  if (HasControl(request.url)) {
    Call(done, base::Fail(std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)) +
                              ": URL contains a control character",
                          base::ErrorKind::kInvalid));
    return;
  }
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  const char* refusal = kShutDown;
  base::ErrorKind refusal_kind = base::ErrorKind::kUnavailable;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->stopping) {
      if (impl_->multi) {
        impl_->queue.push_back(std::move(t));
        // Under the lock, so that Shutdown cannot free the multi handle in between.
        if (impl_->polling) {
          impl_->polling = false;
          curl_multi_wakeup(impl_->multi);
        }
        return;
      }
      refusal = "http client: cannot start curl";
      refusal_kind = base::ErrorKind::kInternal;
    }
  }
  Call(t->done, base::Fail(refusal, refusal_kind));
}

base::Result<Response> Client::Post(Request request) {
  // The promise is shared with the callback so that it outlives set_value on the loop thread.
  auto promise = std::make_shared<std::promise<base::Result<Response>>>();
  auto future = promise->get_future();
  Submit(std::move(request),
         [promise](base::Result<Response> r) { promise->set_value(std::move(r)); });
  return future.get();
}

bool IsTransient(const base::Error& err) { return err.IsUnavailable(); }

std::string HostKey(std::string_view url) {
  bool https = false;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    https = StartsWithNoCase(url.substr(0, sep), "https") && sep == 5;
    url.remove_prefix(sep + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string key;
  key.reserve(url.size() + 4);
  for (char c : url) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // A port follows the last ':' unless that one is inside an IPv6 literal's brackets.
  size_t colon = key.rfind(':');
  if (colon == std::string::npos || key.find(']', colon) != std::string::npos) {
    key += https ? ":443" : ":80";
  }
  return key;
}

namespace {
std::atomic<Client*> g_shared{nullptr};
}

Client& Shared() {
  static Client* client = [] {
    auto* c = new Client();  // never deleted: deliveries may still run while main returns
    g_shared.store(c);
    return c;
  }();
  return *client;
}

void ShutdownShared() {
  if (Client* c = g_shared.load()) c->Shutdown();
}

}  // namespace httpclient

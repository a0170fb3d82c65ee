// The POST shared by the webhook senders, blocking and as an attempt.
#include <charconv>

#include "adapter/internal.h"
#include "base/utf8_text.h"

namespace adapter {
namespace {

constexpr size_t kMaxResponseBody = 1024;

// Retry-After in its seconds form ("120"); the date form and anything else are ignored.
std::optional<std::chrono::seconds> RetryAfter(std::string_view value) {
  if (value.empty()) return std::nullopt;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec != std::errc() || end != value.data() + value.size() || secs < 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

bool TransientStatus(long status) { return status == 408 || status == 429 || status >= 500; }

}  // namespace

Attempt webhookAttempt(std::string_view type, const base::Result<httpclient::Response>& r) {
  Attempt a;
  if (!r) {
    a.status = base::FailWrap(std::string(type) + " send", r.error());
    a.transient = httpclient::IsTransient(r.error());
    return a;
  }
  a.response = std::to_string(r->status);
  if (!r->body.empty()) a.response.append(" ").append(base::CutUTF8(r->body, kMaxResponseBody));
  a.retry_after = RetryAfter(r->retry_after);
  // A redirect is not followed (its target is the host's choice, not the channel's): the
  // message did not arrive.
  if (r->status >= 300) {
    a.status = base::Fail(std::string(type) + " returned status " + std::to_string(r->status));
    a.transient = TransientStatus(r->status);
  }
  return a;
}

base::Status postJSON(httpclient::Client& client, std::string_view type, std::string url,
                      std::string body) {
  auto r = client.Post(httpclient::Request{std::move(url), "application/json", std::move(body)});
  return webhookAttempt(type, r).status;
}

std::string webhookDestination(std::string_view url) {
  size_t sep = url.find("://");
  std::string_view scheme = sep == std::string_view::npos ? "" : url.substr(0, sep);
  return std::string(scheme) + "://" + httpclient::HostKey(url);
}

Attempt busyAttempt(std::string_view type) {
  Attempt a;
  a.status =
      base::Fail(std::string(type) + " send: too many deliveries waiting for this destination");
  a.transient = true;
  a.not_started = true;
  return a;
}

Attempt cancelledAttempt(std::string_view type) {
  Attempt a;
  a.status = base::Fail(std::string(type) + " send: cancelled before it was sent");
  a.transient = true;
  a.not_started = true;
  return a;
}

void startPostJSON(httpclient::Client& client, Dispatcher& dispatcher, std::string_view type,
                   std::string url, std::string body, AttemptDone done) {
  Dispatcher::Impl& d = dispatcher.impl();
  d.Begin();
  std::string key = webhookDestination(url);
  auto job = [&client, &d, type = std::string(type), key, done,
              request = httpclient::Request{std::move(url), "application/json", std::move(body),
                                            kMaxResponseBody + 4}]() mutable {
    // On the curl loop thread (or here, for a request refused at once): only quick work.
    client.Submit(std::move(request),
                  [&d, type = std::move(type), key = std::move(key),
                   done = std::move(done)](base::Result<httpclient::Response> r) mutable {
                    d.limiter.Release(key);
                    d.Finish(std::move(done), webhookAttempt(type, r));
                  });
  };
  auto cancel = [&d, type = std::string(type), done]() mutable {
    d.Finish(std::move(done), cancelledAttempt(type));
  };
  if (!d.limiter.Acquire(key, std::move(job), std::move(cancel))) {
    d.Finish(std::move(done), busyAttempt(type));
  }
}

}  // namespace adapter

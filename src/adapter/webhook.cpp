// The POST shared by the webhook senders, blocking and as an attempt.
#include <algorithm>
#include <charconv>

#include "adapter/internal.h"
#include "base/utf8_text.h"

namespace adapter {
namespace {

constexpr size_t kMaxResponseBody = 1024;
// Enough for the answer's check and for telling a cut response (kMaxResponseBody) apart.
constexpr size_t kKeptBody = std::max(kMaxAnswerBody, kMaxResponseBody + 4);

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

Attempt webhookAttempt(WebhookKind kind, const base::Result<httpclient::Response>& r,
                       std::chrono::milliseconds rate_wait) {
  const std::string_view type = kind.type;
  Attempt a;
  if (!r) {
    a.status = base::FailWrap(std::string(type) + " send", r.error());
    a.transient = httpclient::IsTransient(r.error());
    return a;
  }
  a.response = std::to_string(r->status);
  if (!r->body.empty()) a.response.append(" ").append(base::CutUTF8(r->body, kMaxResponseBody));
  a.retry_after = RetryAfter(r->retry_after);
  if (auto refusal = kind.check ? kind.check(r->status, r->body) : std::nullopt) {
    a.status = base::Fail(std::string(type) + " refused: errcode " + std::to_string(refusal->code) +
                          ": " + refusal->message);
    if (refusal->window.count() > 0) {
      a.transient = true;
      a.not_before = rate_wait.count() > 0 ? rate_wait : refusal->window;
    }
    return a;
  }
  // A redirect is not followed (its target is the host's choice, not the channel's): the
  // message did not arrive.
  if (r->status >= 300) {
    a.status = base::Fail(std::string(type) + " returned status " + std::to_string(r->status));
    a.transient = TransientStatus(r->status);
  }
  return a;
}

base::Status postJSON(httpclient::Client& client, WebhookKind kind, std::string url,
                      std::string body) {
  auto r = client.Post(
      httpclient::Request{std::move(url), "application/json", std::move(body), kKeptBody});
  return webhookAttempt(kind, r).status;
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

void startPostJSON(httpclient::Client& client, Dispatcher& dispatcher, WebhookKind kind,
                   std::string url, std::string body, AttemptDone done) {
  Dispatcher::Impl& d = dispatcher.impl();
  d.Begin();
  std::string key = webhookDestination(url);
  auto job = [&client, &d, kind, key, done,
              request = httpclient::Request{std::move(url), "application/json", std::move(body),
                                            kKeptBody}]() mutable {
    // On the curl loop thread (or here, for a request refused at once): only quick work; the
    // answer's check reads at most kMaxAnswerBody bytes.
    client.Submit(std::move(request), [&d, kind, key = std::move(key), done = std::move(done)](
                                          base::Result<httpclient::Response> r) mutable {
      d.limiter.Release(key);
      d.Finish(std::move(done), webhookAttempt(kind, r, d.options.rate_refusal_wait));
    });
  };
  auto cancel = [&d, type = std::string(kind.type), done]() mutable {
    d.Finish(std::move(done), cancelledAttempt(type));
  };
  if (!d.limiter.Acquire(key, std::move(job), std::move(cancel))) {
    d.Finish(std::move(done), busyAttempt(kind.type));
  }
}

}  // namespace adapter

// The one sender of the webhook kinds: the request its kind builds, blocking and as an attempt.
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

Attempt webhookAttempt(const Kind& kind, const base::Result<httpclient::Response>& r,
                       std::chrono::milliseconds rate_wait) {
  std::string type(kind.info.name);
  Attempt a;
  if (!r) {
    a.status = base::FailWrap(type + " send", r.error());
    a.transient = httpclient::IsTransient(r.error());
    return a;
  }
  a.response = std::to_string(r->status);
  if (!r->body.empty()) a.response.append(" ").append(base::CutUTF8(r->body, kMaxResponseBody));
  a.retry_after = RetryAfter(r->retry_after);
  if (auto refusal = kind.answer ? kind.answer(r->status, r->body) : std::nullopt) {
    a.status = base::Fail(type + " refused: " +
                          (refusal->reason.empty() ? "errcode " + std::to_string(refusal->code) +
                                                         ": " + refusal->message
                                                   : refusal->reason));
    if (refusal->window.count() > 0) {
      a.transient = true;
      a.not_before = rate_wait.count() > 0 ? rate_wait : refusal->window;
    }
    return a;
  }
  // A redirect is not followed (its target is the host's choice, not the channel's): the
  // message did not arrive.
  if (r->status >= 300) {
    a.status = base::Fail(type + " returned status " + std::to_string(r->status));
    a.transient = TransientStatus(r->status);
  }
  return a;
}

namespace {

httpclient::Request ToRequest(Outgoing out) {
  httpclient::Request req{std::move(out.url), std::move(out.content_type), std::move(out.body),
                          kKeptBody};
  req.method = std::move(out.method);
  req.headers = std::move(out.headers);
  return req;
}

}  // namespace

base::Status postRequest(httpclient::Client& client, const Kind& kind, Outgoing out) {
  return webhookAttempt(kind, client.Post(ToRequest(std::move(out)))).status;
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

void startRequest(httpclient::Client& client, Dispatcher& dispatcher, const Kind& kind,
                  Outgoing out, AttemptDone done) {
  Dispatcher::Impl& d = dispatcher.impl();
  d.Begin();
  std::string key = webhookDestination(out.url);
  auto job = [&client, &d, &kind, key, done, request = ToRequest(std::move(out))]() mutable {
    // On the curl loop thread (or here, for a request refused at once): only quick work.
    client.Submit(std::move(request), [&d, &kind, key = std::move(key), done = std::move(done)](
                                          base::Result<httpclient::Response> r) mutable {
      d.limiter.Release(key);
      d.Finish(std::move(done), webhookAttempt(kind, r, d.options.rate_refusal_wait));
    });
  };
  auto cancel = [&d, &kind, done]() mutable {
    d.Finish(std::move(done), cancelledAttempt(kind.info.name));
  };
  if (!d.limiter.Acquire(key, std::move(job), std::move(cancel))) {
    d.Finish(std::move(done), busyAttempt(kind.info.name));
  }
}

struct WebhookSender::Built {
  Outgoing out;
};

std::string WebhookSender::Type() const { return std::string(kind_.info.name); }

std::string WebhookSender::Destination(std::string_view config) const {
  auto cfg = decodeConfig(kind_.info, config, kind_.record);
  if (!cfg) return {};
  for (const FieldSpec& f : kind_.info.fields) {
    if (f.type == FieldType::kURL && f.required) return cfg->Text(f.name);
  }
  std::string out;
  for (const FieldSpec& f : kind_.info.fields) {
    if (f.required && f.type == FieldType::kText) out.append(cfg->Text(f.name)).append("\n");
  }
  return out;
}

size_t WebhookSender::MaxMessageBytes() const {
  return kind_.info.size_limit > 0 ? kind_.info.size_limit : ChannelSender::MaxMessageBytes();
}

base::Result<WebhookSender::Built> WebhookSender::request(std::string_view title,
                                                          std::string_view content,
                                                          std::string_view config) const {
  std::string prefix = "parse " + std::string(kind_.info.name) + " config";
  auto cfg = decodeConfig(kind_.info, config, kind_.record);
  if (!cfg) return base::FailWrap(prefix, cfg.error());
  if (kind_.check_on_send) {
    if (auto st = CheckConfig(kind_.info.name, config); !st)
      return base::FailWrap(prefix, st.error());
  }
  Message m{title, content};
  if (kind_.always_cut || dispatcher_.impl().options.cut_oversized) {
    m.limit = kind_.info.size_limit;
    m.in_chars = kind_.info.limit_in_chars;
  }
  auto out = kind_.build(*cfg, m);
  if (!out) return std::unexpected(out.error());
  return Built{std::move(*out)};
}

base::Status WebhookSender::Send(std::string_view title, std::string_view content,
                                 std::string_view config) {
  auto req = request(title, content, config);
  if (!req) return std::unexpected(req.error());
  return postRequest(client_, kind_, std::move(req->out));
}

void WebhookSender::Start(std::string title, std::string content, std::string config,
                          AttemptDone done) {
  auto req = request(title, content, config);
  if (!req) return finishAtOnce(dispatcher_, std::move(done), req.error());
  startRequest(client_, dispatcher_, kind_, std::move(req->out), std::move(done));
}

DingTalkSender::DingTalkSender(httpclient::Client& client, Dispatcher& dispatcher)
    : WebhookSender(dingtalkKind(), client, dispatcher) {}
WeComSender::WeComSender(httpclient::Client& client, Dispatcher& dispatcher)
    : WebhookSender(wecomKind(), client, dispatcher) {}
BarkSender::BarkSender(httpclient::Client& client, Dispatcher& dispatcher)
    : WebhookSender(barkKind(), client, dispatcher) {}

}  // namespace adapter

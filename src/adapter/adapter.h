// Channel senders: deliver one rendered message to one channel.
//
// NewSender picks the sender for a channel type ("dingtalk", "wecom", "bark", "email"; letter
// case counts). Send(title, content, config) makes one attempt and returns when the delivery
// has been completed or has failed; config is the channel's raw JSON configuration, decoded on
// every call (exact key first, else a key that differs only in letter case; unknown keys
// ignored; null gives empty fields).
//
// The webhook senders POST compact JSON with Content-Type "application/json" through the
// process-wide HTTP client (httpclient::Shared()); they follow no redirect. A status of 300 or
// more is an error, and so is a refusal the platform reports inside a lower status: the first
// 64 KiB of the answer's body are read as JSON, and DingTalk or WeCom "errcode" other than 0,
// or Bark "code" other than 200, fails the attempt (a body that is not JSON, or lacks the
// member, leaves the status alone to decide). Errors:
//   "parse <type> config: <decoder message>"   the configuration does not decode
//   "<type> send: <client message>"            the request could not be carried out
//   "<type> returned status <code>"            the answer's status is 300 or more (a 3xx is
//                                              not followed: the message did not arrive)
//   "<type> refused: errcode <code>: <msg>"    the answer's body reports a refusal; msg is the
//                                              platform's "errmsg" (Bark "message") cut to 200
//                                              bytes and before any address in it
// The platforms' rate codes (DingTalk 130101, which blocks the robot for ten minutes; WeCom
// 45009, a one-minute window) are transient and ask for no new try before their window has
// passed (Attempt::not_before); every other refusal is final.
//
// The e-mail sender speaks SMTP to the configured server itself (implicit TLS on port 465,
// else plain upgraded with STARTTLS when offered; certificates verified against the system's
// roots; AUTH PLAIN when a user is set, never in clear text to another machine). CR and LF in
// the title are sent as blanks in the Subject header so that a title cannot add header lines.
// Every SMTP command (and the connection) has a time-out of 30 seconds.
//
// Start(title, content, config, done) is the asynchronous attempt: it returns at once and
// calls done exactly once with an Attempt (the error text exactly as Send reports it, whether
// another try is worthwhile, what the receiver answered). done never runs on the caller's
// stack: it runs on one of the dispatcher's completion threads, which it should not hold for
// long. Webhook attempts in flight hold no thread (they wait in the HTTP client's curl multi
// loop); e-mail attempts run on the dispatcher's own bounded pool of SMTP sessions. Each
// destination (a webhook's scheme, host and port; the SMTP server) gets at most
// DispatchOptions::per_destination_limit attempts in flight; further ones wait in a bounded
// queue of their destination, and beyond it fail at once with "<type> send: too many
// deliveries waiting for this destination" (transient, not_started: the caller may keep the
// delivery elsewhere and start it again later). A hung destination so uses at most its share,
// and nothing it does delays the others. The blocking Send goes through none of this.
//
// Senders are cheap, created per delivery, and safe to use from any thread; a sender may be
// destroyed as soon as Start has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpclient/httpclient.h"

namespace adapter {

// The SMTP server an email sender submits through.
struct SMTPSettings {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string from;
};

// What one delivery attempt came to.
struct Attempt {
  base::Status status;     // ok, or the sender's error text exactly as Send reports it
  bool transient = false;  // worth another try: connection refused/reset, time-outs,
                           // HTTP 408, 429, 5xx, SMTP 4xx replies
  std::string response;    // HTTP: "<status code>" then, when the answer had a body, a
                           // blank and at most 1024 bytes of it (never cut inside a UTF-8
                           // sequence); SMTP: the server's last reply line; empty when nothing
                           // was received
  std::optional<std::chrono::seconds> retry_after;  // an HTTP Retry-After (seconds form)
  // Nothing was sent: the destination's queue was full, or the attempt was still waiting when
  // Dispatcher::CancelWaiting ran. The delivery may be made later as if this had not happened.
  bool not_started = false;
  // The least wait before another try that the receiver demands and that must be kept,
  // however long (a platform's rate window); 0: none.
  std::chrono::milliseconds not_before{0};
};
using AttemptDone = std::function<void(Attempt)>;

// Limits of the asynchronous attempts (ChannelSender::Start).
struct DispatchOptions {
  // Attempts in flight per destination (webhook scheme://host:port, SMTP server); 0: no cap.
  size_t per_destination_limit = 0;
  // Attempts waiting for a free slot of one destination; more fail at once (transient).
  size_t per_destination_queue = 10'000;
  // Threads that run SMTP sessions, and how many sessions may wait for one. They start as
  // sessions arrive and end after smtp_idle without one, so a service that sends no e-mail
  // keeps none.
  size_t smtp_sessions = 32;
  size_t smtp_queue = 1 << 16;
  std::chrono::milliseconds smtp_idle{10'000};
  // Threads that run the done callbacks.
  size_t completion_threads = 2;
  // The wait after a platform's rate refusal instead of the platform's window (tests); 0: the
  // platform's.
  std::chrono::milliseconds rate_refusal_wait{0};
  // Cut texts beyond the platform's limit for the kinds that sent them whole before the limits
  // were known (dingtalk, wecom, bark, email); newer kinds always cut.
  bool cut_oversized = false;
};

// Runs the attempts started through it: the per-destination caps, the SMTP session pool and
// the completion threads, and a count of attempts whose done has not returned yet.
class Dispatcher {
 public:
  explicit Dispatcher(DispatchOptions options = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Attempts started whose done has not returned yet.
  size_t InFlight() const;
  // Waits until InFlight() is 0 or the deadline passes; true when idle.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // Ends every attempt still waiting for a slot of its destination: each one's done gets a
  // not_started failure, and nothing is sent. Attempts under way go on. For a stop that hands
  // the waiting deliveries back instead of making them.
  void CancelWaiting();
  // Stops the SMTP and completion threads after the running tasks; attempts still waiting are
  // dropped without a call of their done. Idempotent; never call it from a done callback.
  void Shutdown();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The dispatcher of the process's senders, created on first use with the options given to
// ConfigureShared (defaults when it was not called first). Never destroyed.
Dispatcher& SharedDispatcher();
void ConfigureShared(DispatchOptions options);

class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  virtual base::Status Send(std::string_view title, std::string_view content,
                            std::string_view config) = 0;
  // Starts one attempt and calls done exactly once, never on the caller's stack, never
  // holding a thread while waiting on the network for webhooks (curl multi) and on the SMTP
  // pool for e-mail. Error texts never carry a webhook URL, token or password.
  virtual void Start(std::string title, std::string content, std::string config,
                     AttemptDone done) = 0;
  virtual std::string Type() const = 0;
  // The destination a send rate is counted against: the robot's or push server's full URL
  // from the configuration (its token included: two robots on one host are two destinations);
  // "" when the kind has none or the configuration does not decode.
  virtual std::string Destination(std::string_view config) const {
    (void)config;
    return {};
  }
  // The most bytes of title and content together that one message of the kind carries.
  virtual size_t MaxMessageBytes() const { return size_t{1} << 20; }
};

// Fails with "unknown channel type: <type>".
base::Result<std::unique_ptr<ChannelSender>> NewSender(std::string_view channelType,
                                                       const SMTPSettings& smtpCfg);

// The channel kinds, as data: what a kind's configuration holds, and what its platform allows.
// One table drives the senders, the configuration check, the list of kinds answered to clients
// and the metrics' label set.
enum class FieldType {
  kText,     // a JSON string
  kURL,      // a string that is an http:// or https:// URL
  kTexts,    // a list of strings
  kBool,     // true or false
  kInt,      // an integer
  kHeaders,  // an object of string values (header name: value)
  kButtons,  // a list of objects {"title": text, "url": URL}
};
// The name of a field type as clients see it: "text", "url", "texts", "bool", "int", "headers",
// "buttons".
std::string_view FieldTypeName(FieldType type);

struct FieldSpec {
  std::string_view name;  // the JSON key
  FieldType type = FieldType::kText;
  bool required = false;                       // must be present and not empty
  bool secret = false;                         // a credential: not to be shown back in full
  std::string_view default_value = {};         // the value an absent field stands for, as text
  std::vector<std::string_view> choices = {};  // the only values allowed, when not empty
};

struct KindInfo {
  std::string_view name;
  std::vector<FieldSpec> fields;
  // The platform's largest message text, counted in bytes or in characters; 0: none.
  size_t size_limit = 0;
  bool limit_in_chars = false;
  // Messages per minute that one destination takes from one sender; 0: no limit known.
  int64_t rate_per_minute = 0;
};

// Every kind, in the order they are listed to clients.
const std::vector<const KindInfo*>& Kinds();
const KindInfo* FindKind(std::string_view name);

// Checks a channel's configuration against its kind, naming the field at fault:
// "type: unknown channel type: <type>", "config: must be an object", "config.<field>: required",
// "config.<field>: must be <what>", "config.<field>: must be one of <a>, <b>".
base::Status CheckConfig(std::string_view type, std::string_view config);

struct Kind;

// A webhook kind's sender: one HTTP request per attempt, built from the kind's table entry.
class WebhookSender : public ChannelSender {
 public:
  explicit WebhookSender(const Kind& kind, httpclient::Client& client = httpclient::Shared(),
                         Dispatcher& dispatcher = SharedDispatcher())
      : kind_(kind), client_(client), dispatcher_(dispatcher) {}
  base::Status Send(std::string_view title, std::string_view content,
                    std::string_view config) override;
  void Start(std::string title, std::string content, std::string config, AttemptDone done) override;
  std::string Type() const override;
  // The kind's first URL field, else its required fields together (a bot token and a chat).
  std::string Destination(std::string_view config) const override;
  // The kind's size limit (a limit in characters counts as that many bytes).
  size_t MaxMessageBytes() const override;

 private:
  struct Built;
  base::Result<Built> request(std::string_view title, std::string_view content,
                              std::string_view config) const;

  const Kind& kind_;
  httpclient::Client& client_;
  Dispatcher& dispatcher_;
};

// DingTalk group robot: {"msgtype":"markdown","markdown":{"title":T,"text":C}} to webhook_url,
// signed with "&timestamp=<ms>&sign=<signature>" when the configuration has a secret.
class DingTalkSender final : public WebhookSender {
 public:
  explicit DingTalkSender(httpclient::Client& client = httpclient::Shared(),
                          Dispatcher& dispatcher = SharedDispatcher());
};

// WeCom group robot: {"msgtype":"markdown","markdown":{"content":"## T\nC"}} to webhook_url.
class WeComSender final : public WebhookSender {
 public:
  explicit WeComSender(httpclient::Client& client = httpclient::Shared(),
                       Dispatcher& dispatcher = SharedDispatcher());
};

// Bark push: {"title":T,"body":C} to url.
class BarkSender final : public WebhookSender {
 public:
  explicit BarkSender(httpclient::Client& client = httpclient::Shared(),
                      Dispatcher& dispatcher = SharedDispatcher());
};

// Limits of the e-mail sender; tests shorten them.
struct EmailOptions {
  std::chrono::milliseconds connect_timeout{30'000};  // TCP connect
  std::chrono::milliseconds command_timeout{30'000};  // each command and its answer, TLS handshake
  int64_t implicit_tls_port = 465;                    // the port that means TLS from the first byte
};

namespace smtp {
class Client;
}

// E-mail to the "to" list of the configuration, through the SMTP server of the settings.
class EmailSender final : public ChannelSender {
 public:
  explicit EmailSender(SMTPSettings cfg, EmailOptions options = {},
                       Dispatcher& dispatcher = SharedDispatcher())
      : cfg_(std::move(cfg)), options_(options), dispatcher_(&dispatcher) {}
  base::Status Send(std::string_view title, std::string_view content,
                    std::string_view config) override;
  void Start(std::string title, std::string content, std::string config, AttemptDone done) override;
  std::string Type() const override { return "email"; }
  const SMTPSettings& cfg() const { return cfg_; }

 private:
  struct Mail {
    std::vector<std::string> to;
    std::string msg;
  };
  // The recipients and the message of the configuration, or its error (not worth another try).
  base::Result<Mail> mail(std::string_view title, std::string_view content,
                          std::string_view config) const;
  // One SMTP session delivering msg; blocks until it is over.
  Attempt session(const std::vector<std::string>& to, std::string_view msg) const;
  Attempt sendTLS(const std::string& addr, const std::vector<std::string>& to,
                  std::string_view msg) const;
  Attempt sendSTARTTLS(const std::string& addr, const std::vector<std::string>& to,
                       std::string_view msg) const;
  base::Status authAndSend(smtp::Client& client, const std::vector<std::string>& to,
                           std::string_view msg) const;

  SMTPSettings cfg_;
  EmailOptions options_;
  Dispatcher* dispatcher_;
};

std::unique_ptr<EmailSender> NewEmailSender(SMTPSettings cfg);

}  // namespace adapter

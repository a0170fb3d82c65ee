// Internal to the channel senders: configuration decoding, the webhook POST and what the
// asynchronous attempts run on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapter/adapter.h"
#include "base/error.h"
#include "base/thread_pool.h"
#include "httpclient/httpclient.h"
#include "json/json.h"

namespace adapter {

// A channel's configuration decoded against its kind: the kind's fields that were given (not
// null), under the field's own name; absent fields read as their default.
class ChannelConfig {
 public:
  ChannelConfig() = default;
  ChannelConfig(const KindInfo* kind, json::Object values)
      : kind_(kind), values_(std::move(values)) {}

  const json::Value* Get(std::string_view name) const { return values_.Find(name); }
  std::string Text(std::string_view name) const;
  std::vector<std::string> Texts(std::string_view name) const;
  bool Bool(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  // Whether any field was given besides those named: a form beyond the kind's first one.
  bool AnyBut(std::initializer_list<std::string_view> names) const;

 private:
  std::string_view Default(std::string_view name) const;
  const KindInfo* kind_ = nullptr;
  json::Object values_;
};

// Decodes raw JSON into the kind's fields, with the binding rules of the service's JSON decoder.
// A key is matched exactly, else regardless of letter case; other keys are ignored; null leaves
// a field absent. Errors carry the decoder's message: a syntax error, "json: cannot unmarshal
// array into Go value of type adapter.barkConfig" for a top-level value that is not an object,
// "json: cannot unmarshal number into Go struct field barkConfig.url of type string" for a
// member of the wrong kind.
base::Result<ChannelConfig> decodeConfig(const KindInfo& kind, std::string_view raw,
                                         std::string_view record);

// The text cut to `limit` (bytes, or characters when in_chars) at a character boundary, ending
// in "… (N bytes cut)" with N the bytes left out; the text as it is when it fits or limit is 0.
std::string cutText(std::string_view text, size_t limit, bool in_chars);

// One message to build a request from. Fit cuts a text to the kind's limit, less `reserve` for
// what goes beside it in the same field; it leaves texts as they are when cutting is off.
struct Message {
  std::string_view title;
  std::string_view content;
  size_t limit = 0;  // 0: no cut
  bool in_chars = false;
  std::string Fit(std::string_view text, size_t reserve = 0) const {
    if (limit == 0) return std::string(text);
    return cutText(text, limit > reserve ? limit - reserve : 1, in_chars);
  }
};

// The HTTP request of one delivery.
struct Outgoing {
  std::string url;
  std::string body;
  std::string content_type = "application/json";
  std::string method = {};                // empty: POST
  std::vector<std::string> headers = {};  // "Name: value"
};

// A refusal that a platform reports in the body of an answer whose status alone would mean
// success.
struct Refusal {
  int64_t code = 0;
  std::string message;  // the platform's words, at most 200 bytes, without any address in them
  std::chrono::milliseconds window{0};  // > 0: a rate limit, worth another try after this long
  std::string
      reason;  // for platforms without a code: the whole reason, instead of code and message
};

// What a kind's answer says beyond its status: its refusal, or nullopt when the answer accepts
// the message or says nothing the kind understands (the status alone decides then). Consulted
// for every answer that arrived, with at most kMaxAnswerBody bytes of its body.
using AnswerCheck = std::optional<Refusal> (*)(long status, std::string_view body);
inline constexpr size_t kMaxAnswerBody = 64 * 1024;

// A platform code that means "too fast", and how long the platform holds the sender back.
struct RateCode {
  int64_t code;
  std::chrono::milliseconds window;
};

// The refusal of a status below 300 whose body is a JSON object with the number `code_key`
// other than ok_code, its message the text member `message_key` (empty when absent); a rate
// code carries its window. Anything else (another status, no JSON object, no such number) is
// nullopt.
std::optional<Refusal> codeMemberRefusal(long status, std::string_view body,
                                         std::string_view code_key, int64_t ok_code,
                                         std::string_view message_key,
                                         std::span<const RateCode> rate_codes);

// The kinds' checks: DingTalk and WeCom "errcode" other than 0 (with "errmsg"; rate codes
// 130101 for ten minutes and 45009 for one), Bark "code" other than 200 (with "message").
std::optional<Refusal> dingtalkAnswer(long status, std::string_view body);
std::optional<Refusal> wecomAnswer(long status, std::string_view body);
std::optional<Refusal> barkAnswer(long status, std::string_view body);

// A webhook kind: its table entry and what it sends.
struct Kind {
  KindInfo info;
  std::string_view record;  // the configuration record's name in decoder messages
  base::Result<Outgoing> (*build)(const ChannelConfig&, const Message&);
  // The check of its answers (none: the status alone decides).
  AnswerCheck answer = nullptr;
  // Checked in full (CheckConfig) before each send, with "parse <type> config: " before the
  // check's message; kinds that predate the check only decode.
  bool check_on_send = true;
  // Cut to the limit on every send; else only with DispatchOptions::cut_oversized.
  bool always_cut = true;
};

const Kind& dingtalkKind();
const Kind& wecomKind();
const Kind& barkKind();
const Kind& webhookKind();
const Kind& feishuKind();
const Kind& slackKind();
const Kind& teamsKind();
const Kind& discordKind();
const Kind& telegramKind();
const Kind& ntfyKind();
const Kind& gotifyKind();
const KindInfo& emailKindInfo();
// The webhook kind of that name; nullptr for e-mail and unknown names.
const Kind* findWebhookKind(std::string_view name);

// The JSON object of an answer's body; nullopt when it is not one.
std::optional<json::Value> answerObject(std::string_view body);

// Sends the request and maps the outcome to the sender's errors: "<type> send: <cause>",
// "<type> returned status <code>" and "<type> refused: errcode <code>: <message>" (or
// "<type> refused: <reason>").
base::Status postRequest(httpclient::Client& client, const Kind& kind, Outgoing out);

// Starts the same request as an attempt of the dispatcher (under the cap of the URL's
// destination); done gets the Attempt on a completion thread.
void startRequest(httpclient::Client& client, Dispatcher& dispatcher, const Kind& kind,
                  Outgoing out, AttemptDone done);

// The Attempt of a webhook request's outcome. rate_wait > 0 replaces a rate refusal's window.
Attempt webhookAttempt(const Kind& kind, const base::Result<httpclient::Response>& r,
                       std::chrono::milliseconds rate_wait = {});

// The cap key of a webhook URL: "scheme://host:port" in lower case, the port filled in from
// the scheme when the URL has none.
std::string webhookDestination(std::string_view url);

// The failure of an attempt refused because its destination's queue is full.
Attempt busyAttempt(std::string_view type);
// The failure of an attempt that was still waiting when CancelWaiting ran.
Attempt cancelledAttempt(std::string_view type);

// An attempt that failed before it started (e.g. its configuration): done still runs on a
// completion thread.
void finishAtOnce(Dispatcher& dispatcher, AttemptDone done, base::Error error);

// At most `limit` jobs per key at a time; later ones wait in a queue of at most `queue` per
// key. A job runs on the thread that admits it (Acquire, or the Release that frees its slot),
// never nested inside another job of this limiter on the same thread, and must lead to exactly
// one Release of its key. A waiting job's cancel runs instead of it when CancelWaiting takes it
// out of its queue (it holds no slot: no Release follows).
class DestinationLimiter {
 public:
  using Job = std::move_only_function<void()>;
  DestinationLimiter(size_t limit, size_t queue) : limit_(limit), queue_(queue) {}

  // Runs the job now or queues it; false (the job dropped unrun) when the key's queue is full.
  bool Acquire(const std::string& key, Job job, Job cancel = {});
  void Release(const std::string& key);
  // Takes every waiting job out and runs its cancel, on this thread.
  void CancelWaiting();

 private:
  struct Waiting {
    Job job, cancel;
  };
  struct Slot {
    size_t active = 0;
    std::deque<Waiting> waiting;
  };
  const size_t limit_, queue_;
  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
};

struct Dispatcher::Impl {
  explicit Impl(const DispatchOptions& o)
      : options(o),
        limiter(o.per_destination_limit, o.per_destination_queue),
        smtp(o.smtp_sessions, o.smtp_queue, base::ThreadPool::Elastic{.idle_timeout = o.smtp_idle}),
        completions(o.completion_threads, 1 << 20) {}

  // Counts an attempt as started; every Begin is followed by one Finish.
  void Begin();
  // Runs done(attempt) on a completion thread, then counts the attempt as over.
  void Finish(AttemptDone done, Attempt attempt);
  void Ended();

  DispatchOptions options;
  DestinationLimiter limiter;
  base::ThreadPool smtp;
  base::ThreadPool completions;

  mutable std::mutex mu;
  std::condition_variable idle;
  size_t in_flight = 0;  // guarded by mu
};

// What the senders put on the wire, also checked byte for byte by the tests.

// The DingTalk signature as it goes into the URL: Base64 of HMAC-SHA256("<timestamp>\n<secret>")
// keyed with the secret, escaped as a URL query component.
std::string dingtalkSign(int64_t timestamp, std::string_view secret);

// Base64 of HMAC-SHA256(data) keyed with key.
std::string hmacSha256Base64(std::string_view key, std::string_view data);
// The Feishu signature of the body: Base64 of HMAC-SHA256 keyed with "<timestamp>\n<secret>"
// over nothing.
std::string feishuSign(int64_t timestamp, std::string_view secret);
// s with those of &, < and > that `which` holds as &amp;, &lt; and &gt;.
std::string escapeEntities(std::string_view s, std::string_view which);
// All three: the markup characters of Slack's mrkdwn and of Telegram's HTML.
std::string escapeAmpLtGt(std::string_view s);
// The text of a Telegram message in a parse mode ("", "MarkdownV2", "HTML").
std::string telegramText(std::string_view mode, std::string_view title, std::string_view content);

// The request bodies of the webhook senders in their first form.
std::string dingtalkBody(std::string_view title, std::string_view content);
std::string wecomBody(std::string_view title, std::string_view content);
std::string barkBody(std::string_view title, std::string_view content);

// The e-mail: From, To (joined by ", "), Subject, MIME-Version and Content-Type header lines,
// an empty line and the body as it is. CR and LF in the subject become blanks.
std::string buildEmail(std::string_view from, const std::vector<std::string>& to,
                       std::string_view subject, std::string_view body);
// The same headers, then a multipart/alternative body: the body as text/plain and as the
// text/html markdownHtml renders from it, both 8bit, between the boundary's lines.
std::string buildMarkdownEmail(std::string_view from, const std::vector<std::string>& to,
                               std::string_view subject, std::string_view body,
                               std::string_view boundary);
// HTML rendered from CommonMark text; every "<" and "&" of the text is shown as written, so no
// HTML of the text reaches the result.
std::string markdownHtml(std::string_view markdown);
// A fresh multipart boundary ("=_notifyd_" and 32 random hex digits).
std::string mailBoundary();

}  // namespace adapter

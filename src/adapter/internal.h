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

namespace adapter {

// One field of a channel configuration record: a text or a list of texts.
struct ConfigField {
  std::string_view name;  // the JSON key
  std::string* text = nullptr;
  std::vector<std::string>* list = nullptr;
};

// Decodes raw JSON into the fields of the record named `record` (e.g. "barkConfig"). A key is
// matched exactly, else regardless of letter case; other keys are ignored; null leaves a field
// empty. Errors carry the decoder's message: a syntax error, "json: cannot unmarshal array into
// Go value of type adapter.barkConfig" for a top-level value that is not an object,
// "json: cannot unmarshal number into Go struct field barkConfig.url of type string" for a
// member of the wrong kind.
base::Status decodeConfig(std::string_view raw, std::string_view record,
                          std::initializer_list<ConfigField> fields);

// A refusal that a platform reports in the body of an answer whose status alone would mean
// success.
struct Refusal {
  int64_t code = 0;
  std::string message;  // the platform's words, at most 200 bytes, without any address in them
  std::chrono::milliseconds window{0};  // > 0: a rate limit, worth another try after this long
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

// How one kind's webhook answers are judged: its type name (the errors' prefix) and the check
// of its answers (none: the status alone decides).
struct WebhookKind {
  std::string_view type;
  AnswerCheck check = nullptr;
};

// POSTs the JSON body and maps the outcome to the sender's errors: "<type> send: <cause>",
// "<type> returned status <code>" and "<type> refused: errcode <code>: <message>".
base::Status postJSON(httpclient::Client& client, WebhookKind kind, std::string url,
                      std::string body);

// Starts the same POST as an attempt of the dispatcher (under the cap of the URL's
// destination); done gets the Attempt on a completion thread.
void startPostJSON(httpclient::Client& client, Dispatcher& dispatcher, WebhookKind kind,
                   std::string url, std::string body, AttemptDone done);

// The Attempt of a webhook POST's outcome. rate_wait > 0 replaces a rate refusal's window.
Attempt webhookAttempt(WebhookKind kind, const base::Result<httpclient::Response>& r,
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

// The request bodies of the webhook senders.
std::string dingtalkBody(std::string_view title, std::string_view content);
std::string wecomBody(std::string_view title, std::string_view content);
std::string barkBody(std::string_view title, std::string_view content);

// The e-mail: From, To (joined by ", "), Subject, MIME-Version and Content-Type header lines,
// an empty line and the body as it is. CR and LF in the subject become blanks.
std::string buildEmail(std::string_view from, const std::vector<std::string>& to,
                       std::string_view subject, std::string_view body);

}  // namespace adapter

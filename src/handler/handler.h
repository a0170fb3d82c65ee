// The HTTP handlers of the service: authentication and rate-limit middleware, and the
// administration API over sources, templates, channels, rules and the message log.
//
// Middleware. SourceAuth admits a request whose bearer token is the key of an enabled source
// and attaches that source as std::shared_ptr<model::Source> under kSourceKey (read it with
// c.Get<model::Source>(kSourceKey)); refusals are 401 {"error":"missing api key"} or
// {"error":"invalid api key"}; a lookup that fails for another reason than "no enabled source
// has this key" (the database is down) answers 503 {"error":"service unavailable"}. AdminAuth
// admits the configured administrator key, compared in constant time (an empty configured key
// matches nothing), and the keys of the admin_key table, read from the database on every
// request (a deleted key is refused at once on every instance; a database that cannot answer
// gives 503 {"error":"service unavailable"}); anything else is 401 {"error":"unauthorized"}.
// It attaches the AdminIdentity under kAdminIdentityKey and refuses a role below the request's with
// 403
// {"error":"forbidden"}: viewer for GET and HEAD, admin for /api/v1/admin-keys, editor for the
// rest. The configured key is an admin named "config". RateLimit answers 429
// {"error":"rate_limit_exceeded","message":"too many requests","retry_after":1} when the
// attached source is over its limit; a failing limiter, a missing cache or a missing source
// admits the request. The service's notify route does not mount it: its engine::Notifier
// applies the same limit, with the same answer, in the round trip that looks up the rule.
//
// Administration handlers. Each holds the shared Store and the Cache (null when the service
// runs without Redis) and nothing else; all are safe for concurrent use. Answers are compact
// JSON ("application/json; charset=utf-8"): records with members in field order, the small
// objects ({"error":...}, {"ok":true}, the message-log page) with keys in ascending order, an
// empty list as null. Status codes follow the kind of endpoint, never the cause: create 409,
// list 500, read 404 with a fixed "<kind> not found", update/delete/switch 500 with the
// store's message, body binding 400. Path identifiers that do not read as integers count as
// 0. A record that cannot be encoded (a stored raw JSON text that is not JSON) is answered
// with the success status and an empty body. When the cache exists, every change that alters
// routing clears the affected entries after it was stored (whatever the request's context):
// source update and delete, template update, rule update (its former and its new source and
// event), delete and both switches, the rule-channel switches, channel update and delete. A
// failed invalidation never changes the answer.
//
// Source API keys are stored as digests: only the creation and the key rotation answer
// carry "api_key"; reads leave it out.
//
// Every change (create, update, delete, the switches, key rotation, admin keys) writes an
// audit row in the change's own transaction: the acting key's name, the action, the object
// and the record before and after with its secrets masked (handler/audit.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread_pool.h"
#include "cache/cache.h"
#include "engine/engine.h"
#include "http/http.h"
#include "store/store.h"

namespace handler {

// The request value under which SourceAuth attaches the authenticated model::Source.
inline constexpr std::string_view kSourceKey = "source";

// The request value under which AdminAuth attaches the AdminIdentity.
inline constexpr std::string_view kAdminIdentityKey = "admin";
// The name the configured server.admin_key goes by (in the audit trail).
inline constexpr std::string_view kConfigKeyName = "config";

// What an administration key may do; each role includes the ones below it.
enum class Role { kViewer, kEditor, kAdmin };
// "admin", "editor", "viewer"; nullopt for any other text.
std::optional<Role> ParseRole(std::string_view name);

// Who sent an administration request.
struct AdminIdentity {
  std::string name;
  Role role = Role::kViewer;
};

// With acceptGitlabToken, a request without a bearer token may carry the key in the
// X-Gitlab-Token header instead (server.accept_gitlab_token).
http::HandlerFunc SourceAuth(store::Store* store, bool acceptGitlabToken = false);
// store: where the keys besides adminKey are looked up; null: adminKey alone.
http::HandlerFunc AdminAuth(std::string adminKey, store::Store* store = nullptr);
http::HandlerFunc RateLimit(cache::Cache* cache, int64_t defaultLimit);

// Counts every request by method, route pattern and status class, with its duration
// (src/metrics). Install it first, before Recovery, so that crashes are counted as 500s.
http::HandlerFunc RequestMetrics();

// GET <path>: the metrics in the Prometheus text format; behind AdminAuth when adminOnly.
void RegisterMetrics(http::Engine& engine, const std::string& path, bool adminOnly,
                     const std::string& adminKey);

// POST/GET /api/v1/sources, GET/PUT/DELETE /api/v1/sources/:id,
// POST /api/v1/sources/:id/rotate-key. Create and update refuse a json_event pattern that
// NewParser refuses (400 with its message); with checkRegex, a regex pattern too.
class SourceHandler {
 public:
  SourceHandler(store::Store* store, cache::Cache* cache, bool checkRegex = false)
      : store_(store), cache_(cache), checkRegex_(checkRegex) {}
  void Create(http::Context& c);
  void List(http::Context& c);
  void Get(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);
  // Issues a new key; the old one stops authenticating at once. 200 with the source and its
  // new key, 404 {"error":"source not found"} for an unknown id, 500 on other failures.
  void RotateKey(http::Context& c);

 private:
  store::Store* store_;
  cache::Cache* cache_;
  bool checkRegex_;
};

// POST/GET /api/v1/templates, GET/PUT/DELETE /api/v1/templates/:id. Create and update refuse
// content longer than maxContentBytes (0: no limit) with 400 {"error":"template content too
// large: at most N bytes"}.
class TemplateHandler {
 public:
  // clearOnDelete: deleting a template clears the cached rules too (their entries carry the
  // template's text, which the notify path then uses: Matcher's template_text).
  TemplateHandler(store::Store* store, cache::Cache* cache, size_t maxContentBytes = 0,
                  bool clearOnDelete = false)
      : store_(store),
        cache_(cache),
        maxContentBytes_(maxContentBytes),
        clearOnDelete_(clearOnDelete) {}
  void Create(http::Context& c);
  void List(http::Context& c);
  void Get(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);

 private:
  store::Store* store_;
  cache::Cache* cache_;
  size_t maxContentBytes_;
  bool clearOnDelete_;
};

// POST/GET /api/v1/channels, GET/PUT/DELETE /api/v1/channels/:id, GET /api/v1/channel-types.
// With checkConfig, create and update check the type and configuration against the channel
// kinds (400 {"error":"config.webhook_url: required"}); without, any configuration is stored.
// Types answers every kind with its configuration fields:
// [{"name":"dingtalk","fields":[{"name":"webhook_url","type":"url","required":true,
// "secret":false},...],"size_limit":20000,"size_unit":"characters","rate_per_minute":20},...];
// a field's "default" and "choices" are there when it has them.
class ChannelHandler {
 public:
  ChannelHandler(store::Store* store, cache::Cache* cache, bool checkConfig = false)
      : store_(store), cache_(cache), checkConfig_(checkConfig) {}
  void Create(http::Context& c);
  void List(http::Context& c);
  void Get(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);
  void Types(http::Context& c);

 private:
  store::Store* store_;
  cache::Cache* cache_;
  bool checkConfig_;
};

// POST/GET /api/v1/rules, GET/PUT/DELETE /api/v1/rules/:id, PATCH .../enable and .../disable,
// PATCH /api/v1/rules/:id/channels/:channel_id/enable and .../disable. Sources, templates and
// channels are named in the body and resolved to identifiers before the write.
class RuleHandler {
 public:
  RuleHandler(store::Store* store, cache::Cache* cache) : store_(store), cache_(cache) {}
  void Create(http::Context& c);
  void List(http::Context& c);
  void Get(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);
  void Enable(http::Context& c);
  void Disable(http::Context& c);
  void EnableChannel(http::Context& c);
  void DisableChannel(http::Context& c);

 private:
  void setEnabled(http::Context& c, bool enabled);
  void setChannelEnabled(http::Context& c, bool enabled);
  store::Store* store_;
  cache::Cache* cache_;
};

// GET /api/v1/message-logs?source=&event=&status=&page=&page_size=&before_id= ->
// {"data":[...]|null,"page":<as given>,"total":N}; 400 for a page, page_size or before_id that
// is not a 64-bit decimal integer. before_id > 0: the page starts below that id (page skips
// nothing). A page_size above maxPageSize (when that is positive) reads maxPageSize rows; an
// answer that would take more than maxPageBytes (when positive) has its longest payloads and
// contents cut with a marker (model::FitMessageLogs). GET /api/v1/message-logs/:id -> the row
// whole, 404 {"error":"message log not found"}.
class MessageLogHandler {
 public:
  explicit MessageLogHandler(store::Store* store, int64_t maxPageSize = 0, int64_t maxPageBytes = 0)
      : store_(store), maxPageSize_(maxPageSize), maxPageBytes_(maxPageBytes) {}
  void List(http::Context& c);
  void Get(http::Context& c);

 private:
  store::Store* store_;
  int64_t maxPageSize_;
  int64_t maxPageBytes_;
};

// POST /api/v1/message-logs/:id/resend: 202 with the new row (its "resent_from" naming the
// old one), 404 {"error":"message log not found"}, 409 {"error":"channel not found"} when the
// row's channel is gone. POST /api/v1/message-logs/resend {"status","source","event",
// "channel_id","since","until" (RFC 3339, [since, until)),"limit" (1..1000, default 1000)}:
// 202 {"ids":[...],"started":N} for the matching rows, oldest first, whose channel still
// exists; 400 for a body that does not bind, a bad time or limit, or a filter with neither a
// status nor a time. Both: 503 {"error":"service unavailable"} while the database is away, 500
// with the cause on other failures. A resend that started deliveries writes an audit row
// ("resend" of the message_log: the old row's id, or 0 for a filter; after: the new ids).
class ResendHandler {
 public:
  ResendHandler(engine::Resender* resender, store::Store* store)
      : resender_(resender), store_(store) {}
  void One(http::Context& c);
  void Matching(http::Context& c);

 private:
  engine::Resender* resender_;
  store::Store* store_;
};

// POST /api/v1/admin-keys {"name","role"}: 201 with the key record and its clear "key" (the
// only answer that shows it), 400 for a body that does not bind or a role other than admin,
// editor or viewer, 409 for a name taken. GET /api/v1/admin-keys: the keys without their keys.
// DELETE /api/v1/admin-keys/:id: 200 {"ok":true}, the key refused from the next request on;
// 404 {"error":"admin key not found"}.
class AdminKeyHandler {
 public:
  explicit AdminKeyHandler(store::Store* store) : store_(store) {}
  void Create(http::Context& c);
  void List(http::Context& c);
  void Delete(http::Context& c);

 private:
  store::Store* store_;
};

// GET /api/v1/audit?object_type=&object_id=&key_name=&since=&until=&page=&page_size= ->
// {"data":[...]|null,"page":<as given>,"total":N}, newest first; each entry {"id",
// "created_at","key_name","action","object_type","object_id","before","after"} (before and
// after: the record as JSON with its secrets masked, or null). since and until are RFC 3339
// ([since, until)); 400 for a bad time or integer. A page_size above maxPageSize (when that is
// positive) reads maxPageSize rows.
class AuditHandler {
 public:
  explicit AuditHandler(store::Store* store, int64_t maxPageSize = 0)
      : store_(store), maxPageSize_(maxPageSize) {}
  void List(http::Context& c);

 private:
  store::Store* store_;
  int64_t maxPageSize_;
};

// POST/GET /api/v1/silences, GET/DELETE /api/v1/silences/:id. A silence names a source, an
// event, conditions in the rules' form, or several of them (400 {"error":"a silence needs
// source_name, event or conditions"} for none); starts_at (default now) and ends_at are RFC 3339
// times, ends_at after starts_at (400 otherwise). Create answers 201 with the stored silence
// (409 when it cannot be stored); the list is paged as the message log is
// ({"data":[...]|null,"page":N,"total":N}, page_size bounded by maxPageSize when positive), those
// not yet ended first; a read answers 404 {"error":"silence not found"}. DELETE expires the
// silence now and answers it as stored: it stays in the list as history.
class SilenceHandler {
 public:
  explicit SilenceHandler(store::Store* store, int64_t maxPageSize = 0)
      : store_(store), maxPageSize_(maxPageSize) {}
  void Create(http::Context& c);
  void List(http::Context& c);
  void Get(http::Context& c);
  void Expire(http::Context& c);

 private:
  store::Store* store_;
  int64_t maxPageSize_;
};

// Registers the silences' routes on `admin`; the handler must outlive the engine.
void RegisterSilenceRoutes(http::RouterGroup& admin, SilenceHandler& silences);

inline SourceHandler NewSourceHandler(store::Store* s, cache::Cache* c, bool checkRegex = false) {
  return {s, c, checkRegex};
}
inline TemplateHandler NewTemplateHandler(store::Store* s, cache::Cache* c,
                                          size_t maxContentBytes = 0, bool clearOnDelete = false) {
  return {s, c, maxContentBytes, clearOnDelete};
}
inline ChannelHandler NewChannelHandler(store::Store* s, cache::Cache* c,
                                        bool checkConfig = false) {
  return {s, c, checkConfig};
}
inline RuleHandler NewRuleHandler(store::Store* s, cache::Cache* c) { return {s, c}; }
inline MessageLogHandler NewMessageLogHandler(store::Store* s, int64_t maxPageSize = 0,
                                              int64_t maxPageBytes = 0) {
  return MessageLogHandler(s, maxPageSize, maxPageBytes);
}

// Registers the administration routes on `admin` (the group under /api/v1 that carries
// AdminAuth), sources first, then templates, channels, rules and the message log. The
// handlers are referenced, not copied: they must outlive the engine.
void RegisterAdminRoutes(http::RouterGroup& admin, SourceHandler& sources,
                         TemplateHandler& templates, ChannelHandler& channels, RuleHandler& rules,
                         MessageLogHandler& logs);

// Registers the operator's routes on `admin`: the resends, the administrator keys and the
// audit trail.
void RegisterOperatorRoutes(http::RouterGroup& admin, ResendHandler& resend, AdminKeyHandler& keys,
                            AuditHandler& audit);

// POST /api/v1/notify: hands the source and the body to the engine's Notifier and answers its
// outcome: 422 {"error":"parser setup: ..."} / {"error":"parse failed: ..."} /
// {"error":"template render failed: ..."}, 200 {"matched":false}, 200 {"filtered":true,
// "matched":true,"reason":"condition not met"}, 500 {"error":"template not found"}, 503
// {"error":"service unavailable"} when the database could not be read, or 200
// {"accepted":true,"channels":["<type>:<id>",...],"matched":true}. With ?dry_run=true the
// same steps run without delivering or writing rows, and the answers other than errors are
// 200 {"channels":[...] or null,"content":"...","filtered":bool,"matched":bool,"rule_id":N}.
// A notification an active silence mutes answers 200 {"matched":true,"silenced":true} (its dry
// run adds "silenced":true, with the channels and no content).
class NotifyHandler {
 public:
  explicit NotifyHandler(engine::Notifier* notifier) : notifier_(notifier) {}

  // Runs behind SourceAuth, which attaches the model::Source under "source".
  void Handle(http::Context& c);

 private:
  engine::Notifier* notifier_;
};

// GET /ready: 200 {"status":"ready"} when the database answers a ping within one second, else
// 503 {"database":"<error>","status":"not ready"}. With Redis configured but not answering (or
// never opened) the answer carries "redis":"down" and its status is unchanged: Redis is
// optional. The pings run on `probes` (one thread is enough): a request waits at most a
// second, and requests arriving while a ping is under way share its result instead of
// starting another, so a hung database ties up one probe thread, never the request workers.
class ReadyHandler {
 public:
  ReadyHandler(store::Store* store, cache::Cache* cache, bool redisConfigured,
               base::ThreadPool* probes);
  void Handle(http::Context& c);

 private:
  struct State;
  store::Store* store_;
  cache::Cache* cache_;
  bool redisConfigured_;
  base::ThreadPool* probes_;
  std::shared_ptr<State> state_;
};

// POST /api/v1/templates/preview {"content": "<template>", "data": {...}}: renders the text as
// a notification would (same renderer, same limits) and answers 200 {"content":"<rendered>"};
// 422 {"error":"parse template: ..."} or {"error":"execute template: ..."}; 400 for a body
// that does not bind (content missing or empty, data present but not an object or null) and
// for content over the template size limit, answered as create and update answer it.
class TemplatePreviewHandler {
 public:
  // maxContentBytes: the same bound as TemplateHandler's (0: none).
  explicit TemplatePreviewHandler(const engine::Renderer* renderer, size_t maxContentBytes = 0)
      : renderer_(renderer), maxContentBytes_(maxContentBytes) {}
  void Handle(http::Context& c);

 private:
  const engine::Renderer* renderer_;
  size_t maxContentBytes_;
};

// POST /api/v1/channels/:id/test with an optional {"title": "...", "content": "..."} (defaults
// "notifyd test" / "This is a test message from notifyd."): one delivery through the stored
// channel now, answered with its outcome: 200 {"sent":true}, 502 {"error":"<sender error>",
// "sent":false}, 404 {"error":"channel not found"}, 400 for a body that does not bind. Writes
// no message-log row. The request waits for the delivery, within the senders' time-outs.
class ChannelTestHandler {
 public:
  ChannelTestHandler(store::Store* store, engine::SenderFactory senders)
      : store_(store), senders_(std::move(senders)) {}
  void Handle(http::Context& c);

 private:
  store::Store* store_;
  engine::SenderFactory senders_;
};

// Registers GET /ready and the API description (GET /api/v1/openapi.json and .yaml, no key)
// on the engine, and the preview and test-send routes on `admin`.
void RegisterOpsRoutes(http::Engine& engine, http::RouterGroup& admin, ReadyHandler& ready,
                       TemplatePreviewHandler& preview, ChannelTestHandler& channelTest);

}  // namespace handler

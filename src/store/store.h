// Store: every database operation of the service over one MySQL connection pool.
//
// Conventions of every operation: the caller's Ctx comes first (a cancelled Ctx fails the
// next statement); values travel only as `?` arguments; a failure is "<operation prefix>:
// <cause>" (the exceptions are named below) and keeps the cause's kind: a lookup of one row
// that finds none fails with the cause "sql: no rows in result set" (IsNotFound()), a
// database that cannot be reached or answered with "Error 2013 (HY000): Lost connection to
// server during query" is IsUnavailable(), a duplicate name IsConflict(); updates,
// deletes and switches do not check that the row exists; a creation sets the record's ID from
// the last-insert id and leaves its times zero; a list that finds no rows is an empty vector,
// which the model's list encoders write as null. Nothing is retried or cached here.
//
// GetSourceByAPIKey, GetTemplate, GetRuleWithTemplate, GetRuleTargets and ActiveSilences, the reads
// of every notification, are shared between concurrent callers with the same arguments
// (base::SharedRead): a caller that arrives while such a read runs waits for it and then
// shares the next one, which starts after it arrived;
// what each caller sees is what a read of its own would have seen. A caller whose Ctx is
// already cancelled reads alone (and so fails as usual); a shared read itself is not cancelled.
//
// Tables read with "SELECT *" (source, template) must have exactly the columns
// of their record: a column without a field fails the read ("missing destination name <col>
// in *model.X"). A NULL in a column of a text, integer or time field fails the read.
//
// Changes: every create, update, delete, switch and key rotation takes an optional Audit and
// then writes its audit row in the same transaction as the change (see Audit).
//
// API keys: the database holds only the SHA-256 hex digest of a source's key. CreateSource
// and RotateSourceKey put the clear key into the returned record once; every read leaves
// Source::APIKey empty, and GetSourceByAPIKey looks the digest of the presented key up.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/shared_read.h"
#include "model/model.h"
#include "sql/sql.h"

namespace store {

using base::Ctx;
using base::Result;
using base::Status;

// The query of the message log. Page <= 0 counts as 1, PageSize <= 0 as 20. BeforeID > 0
// starts the page at the newest matching row below that id instead of skipping pages (Page
// then skips nothing), so that a deep page costs what the first one does.
struct MessageLogFilter {
  std::string Source;
  std::string Event;
  std::string Status;
  int64_t Page = 0;
  int64_t PageSize = 0;
  int64_t BeforeID = 0;
};

// The rows an operator delivers again: those matching every given member (empty or zero:
// any), created in [Since, Until), oldest first, at most Limit.
struct ResendFilter {
  std::string Status;
  std::string Source;
  std::string Event;
  int64_t ChannelID = 0;
  std::optional<base::Time> Since;
  std::optional<base::Time> Until;
  int64_t Limit = 0;
};

// The audit row of a change, written in the change's own transaction: the change does not
// commit without it.
struct Audit {
  std::string KeyName;
  std::string Action;
  std::string ObjectType;
  int64_t ObjectID = 0;               // 0: the id the change's INSERT made
  std::optional<std::string> Before;  // JSON, secrets masked; absent: none
  // The object after the change, given its id (JSON, secrets masked); empty: none.
  std::function<std::optional<std::string>(int64_t id)> After;
};

// The query of the audit trail: every given member must match (empty or zero: any), created
// in [Since, Until). Page <= 0 counts as 1, PageSize <= 0 as 20.
struct AuditFilter {
  std::string ObjectType;
  int64_t ObjectID = 0;
  std::string KeyName;
  std::optional<base::Time> Since;
  std::optional<base::Time> Until;
  int64_t Page = 0;
  int64_t PageSize = 0;
};

struct AuditPage {
  std::vector<model::AuditEntry> Entries;  // newest first
  int64_t Total = 0;                       // rows matching the filter, regardless of paging
};

// The end of one delivery, written over its "pending" row.
struct DeliveryOutcome {
  int64_t ID = 0;
  std::string Status;                   // "sent" or "failed"
  std::optional<std::string> ErrorMsg;  // the sender's error text; absent when sent
  std::optional<std::string> Response;  // what the receiver answered; absent when nothing
  int64_t RetryCount = 0;               // attempts after the first
};

// What ClaimRequestKey found for a notification's idempotency key.
struct RequestKeyClaim {
  enum Kind {
    kClaimed,     // new (or a day old, or left unanswered by a first that did not finish): go on
    kAnswered,    // a notification with this key was accepted within a day; answer holds how
    kInProgress,  // one with this key is under way now
  };
  Kind kind = kClaimed;
  std::string answer;
};

// A pending row's lease moved to Lease from now, with the attempts made so far.
struct LeaseExtension {
  int64_t ID = 0;
  std::chrono::milliseconds Lease{0};
  int64_t RetryCount = 0;
};

struct MessageLogPage {
  std::vector<model::MessageLog> Logs;  // newest first; empty when the page has no rows
  int64_t Total = 0;                    // rows matching the filter, regardless of paging
};

// One page of silences (see Store::ListSilences).
struct SilencePage {
  std::vector<model::Silence> Silences;
  int64_t Total = 0;  // every silence, regardless of paging
};

// A rule with its template's text (see Store::GetRuleWithTemplate).
struct RuleWithTemplate {
  model::Rule rule;
  std::optional<std::string> template_content;
};

class Store {
 public:
  explicit Store(std::unique_ptr<sql::DB> db) : db_(std::move(db)) {}
  ~Store();

  // Closes the pool; called once at shutdown.
  Status Close();
  // The pool, shared by every operation.
  sql::DB& DB() { return *db_; }

  // Sources. Error texts, e.g. "create source: Error 1062 (23000): Duplicate entry 'ci' for
  // key 'name'", "get source 7: sql: no rows in result set", "get source by api_key: sql: no
  // rows in result set", "get source by name ci: ...", "list sources: ...",
  // "update source 7: ...", "delete source 7: ...", "rotate source key 7: ...".
  Status CreateSource(const Ctx& ctx, model::Source& src, const Audit* audit = nullptr);
  Result<model::Source> GetSource(const Ctx& ctx, int64_t id);
  Result<model::Source> GetSourceByAPIKey(const Ctx& ctx, std::string_view api_key);
  Result<model::Source> GetSourceByName(const Ctx& ctx, std::string_view name);
  Result<std::vector<model::Source>> ListSources(const Ctx& ctx);
  Status UpdateSource(const Ctx& ctx, int64_t id, const model::Source& src,
                      const Audit* audit = nullptr);
  Status DeleteSource(const Ctx& ctx, int64_t id, const Audit* audit = nullptr);
  // Issues a fresh key for the source; the old one stops working at once. The result is the
  // source as stored, with the new clear key in APIKey.
  Result<model::Source> RotateSourceKey(const Ctx& ctx, int64_t id, const Audit* audit = nullptr);

  // Templates. Error texts, e.g. "create template: ...", "get template 3: sql: no rows in
  // result set", "get template by name deploy: ...", "list templates: ...",
  // "update template 3: ...", "delete template 3: ...".
  Status CreateTemplate(const Ctx& ctx, model::Template& t, const Audit* audit = nullptr);
  Result<model::Template> GetTemplate(const Ctx& ctx, int64_t id);
  Result<model::Template> GetTemplateByName(const Ctx& ctx, std::string_view name);
  Result<std::vector<model::Template>> ListTemplates(const Ctx& ctx);
  Status UpdateTemplate(const Ctx& ctx, int64_t id, const model::Template& t,
                        const Audit* audit = nullptr);
  Status DeleteTemplate(const Ctx& ctx, int64_t id, const Audit* audit = nullptr);

  // Channels. Config is stored compacted, an absent one as the text null.
  // Error texts, e.g. "marshal channel config: invalid character 'x' looking for beginning
  // of value", "create channel: ...", "get channel 5: sql: no rows in result set",
  // "get channel by name ops: ...", "list channels: ...", "scan channel: ...",
  // "update channel 5: ...", "delete channel 5: ...".
  Status CreateChannel(const Ctx& ctx, model::Channel& ch, const Audit* audit = nullptr);
  Result<model::Channel> GetChannel(const Ctx& ctx, int64_t id);
  Result<model::Channel> GetChannelByName(const Ctx& ctx, std::string_view name);
  Result<std::vector<model::Channel>> ListChannels(const Ctx& ctx);
  Status UpdateChannel(const Ctx& ctx, int64_t id, const model::Channel& ch,
                       const Audit* audit = nullptr);
  Status DeleteChannel(const Ctx& ctx, int64_t id, const Audit* audit = nullptr);

  // Rules. CreateRule and UpdateRule write the rule and its links in one transaction that is
  // rolled back on every failure, e.g. "begin tx: ...", "marshal conditions: ...",
  // "create rule: Error 1062 (23000): Duplicate entry ...", "update rule: ...",
  // "delete rule channels: ...", "add rule_channel: ..."; a failed commit is
  // returned as it is. UpdateRule replaces the links only when channel_ids is given (even
  // empty); each new link is enabled. Conditions are stored compacted, absent as NULL; a
  // stored NULL, empty or "null" reads back as absent.
  // Reads and switches fail with, e.g., "get rule 4: sql: no rows in result set",
  // "get rule by source+event: sql: no rows in result set", "list rules: ..." (row errors
  // without prefix), "delete rule 4: ...", "set rule enabled 4: ...",
  // "get rule channels: ...", "set rule channel enabled 4/5: ...".
  Status CreateRule(const Ctx& ctx, model::Rule& r,
                    const std::optional<std::vector<int64_t>>& channel_ids,
                    const Audit* audit = nullptr);
  Result<model::Rule> GetRule(const Ctx& ctx, int64_t id);
  Result<model::Rule> GetRuleBySourceEvent(const Ctx& ctx, int64_t source_id,
                                           std::string_view event);
  Result<std::vector<model::Rule>> ListRules(const Ctx& ctx);
  Status UpdateRule(const Ctx& ctx, int64_t id, const model::Rule& r,
                    const std::optional<std::vector<int64_t>>& channel_ids,
                    const Audit* audit = nullptr);
  Status DeleteRule(const Ctx& ctx, int64_t id, const Audit* audit = nullptr);
  Status SetRuleEnabled(const Ctx& ctx, int64_t id, bool enabled, const Audit* audit = nullptr);
  // The rule's enabled links, in no particular order.
  Result<std::vector<model::RuleChannel>> GetRuleChannels(const Ctx& ctx, int64_t rule_id);
  // The notify path's reads in one statement each. GetRuleWithTemplate: the rule of
  // GetRuleBySourceEvent (same errors) with its template's text, absent when GetTemplate
  // would not answer it (no such template, a row it could not read). GetRuleTargets: the
  // channels of the rule's enabled links that exist (ID, Type and Config filled), by channel
  // id; "get rule channels: ..." on failure.
  Result<RuleWithTemplate> GetRuleWithTemplate(const Ctx& ctx, int64_t source_id,
                                               std::string_view event);
  Result<std::vector<model::Channel>> GetRuleTargets(const Ctx& ctx, int64_t rule_id);
  Status SetRuleChannelEnabled(const Ctx& ctx, int64_t rule_id, int64_t channel_id, bool enabled,
                               const Audit* audit = nullptr);

  // Silences. Their bounds are kept to the microsecond; Active is set from this process's
  // clock at the read. CreateSilence stores conditions compacted, absent as NULL ("create
  // silence: ...", "marshal conditions: ..."). GetSilence: "get silence 3: sql: no rows in
  // result set". ListSilences pages like the message log (page <= 0 is 1, page_size <= 0 is
  // 20): those not yet ended first, newest first, then the expired, the last to end first;
  // "list silences: ...". ExpireSilence ends one now (one not started yet ends and starts
  // now; one already ended keeps its end), "expire silence 3: ...". ActiveSilences: the
  // silences in force now for the source name and event (those naming that source or none,
  // and that event or none), by id; shared between concurrent callers with the same
  // arguments like the other reads of every notification; "get active silences: ...".
  // With an audit, the change and its audit row are written in one transaction.
  Status CreateSilence(const Ctx& ctx, model::Silence& s, const Audit* audit = nullptr);
  Result<model::Silence> GetSilence(const Ctx& ctx, int64_t id);
  Result<SilencePage> ListSilences(const Ctx& ctx, int64_t page, int64_t page_size);
  Status ExpireSilence(const Ctx& ctx, int64_t id, const Audit* audit = nullptr);
  Result<std::vector<model::Silence>> ActiveSilences(const Ctx& ctx, std::string_view source_name,
                                                     std::string_view event);

  // Message log. "create message_log: Error 1366 (22007): Incorrect string value: ...".
  // CreateMessageLogs writes rows in one statement (ids not read back; error_msg only when a row
  // has one). Delivery outcomes:
  // CreateLeasedMessageLogs writes "pending" rows, all or none, each leased to this process for
  // `lease` by the database clock, and sets their IDs. Rows whose statement text
  // (LeasedRowStatementBytes each) fits in max_statement_bytes go in one multi-row INSERT
  // (one commit). Where the server has INSERT ... RETURNING (MariaDB 10.5 and later) and
  // SetInsertReturning did not turn it off, the ids come back with that INSERT and the rows
  // are written with claim NULL; elsewhere the rows carry `token` in claim until a claim or
  // their outcome replaces it and the ids are read back by it, so it must be unique per call
  // and never a claim's text. Larger ones go in one transaction, one INSERT per row. Failures
  // whose rows may be written but whose ids are unknown are kind Unavailable.
  // FinishMessageLogs writes the final status, error_msg, response and retry_count of rows in
  // one statement (of two outcomes for one row the later counts) and ends their lease;
  // RenewMessageLogLeases moves the lease of pending rows to `lease` from now (one statement per
  // thousand rows); ExtendMessageLogLeases moves each pending row's lease to its own time and
  // writes its retry_count; ReleaseMessageLogs ends the lease of pending rows at once, so that
  // the next claim takes them; ClaimExpiredMessageLogs takes at most `limit` pending rows whose
  // lease has run out, leaving out those of skip_channels, leases them again under the text
  // `claim` (unique per call) and returns them. Rows written without a lease are never claimed.
  // Errors carry the operation, e.g. "finish message_log 12: ..." (one outcome), "finish
  // message_log: ..." (several), "claim message_log: ...". ListMessageLogs returns the database's
  // errors without prefix; a page whose row offset would not fit in 64 bits is empty; its Total
  // counts every match, before_id or not. GetMessageLog reads one row whole, e.g.
  // "get message_log 7: sql: no rows in result set".
  Status CreateMessageLog(const Ctx& ctx, model::MessageLog& ml);
  Status CreateMessageLogs(const Ctx& ctx, std::span<const model::MessageLog> rows);
  Status CreateLeasedMessageLogs(const Ctx& ctx, std::span<model::MessageLog* const> rows,
                                 std::chrono::milliseconds lease, std::string_view token,
                                 size_t max_statement_bytes);
  Status FinishMessageLogs(const Ctx& ctx, std::span<const DeliveryOutcome> outcomes);
  // Off: CreateLeasedMessageLogs finds its rows by their token even where the server has
  // INSERT ... RETURNING (as on MySQL and older MariaDB). On by default; safe to switch at any
  // time.
  void SetInsertReturning(bool on) { insert_returning_.store(on, std::memory_order_relaxed); }
  Status RenewMessageLogLeases(const Ctx& ctx, std::span<const int64_t> ids,
                               std::chrono::milliseconds lease);
  Status ExtendMessageLogLeases(const Ctx& ctx, std::span<const LeaseExtension> rows);
  Status ReleaseMessageLogs(const Ctx& ctx, std::span<const int64_t> ids);
  Result<std::vector<model::MessageLog>> ClaimExpiredMessageLogs(
      const Ctx& ctx, std::string_view claim, std::chrono::milliseconds lease, int64_t limit,
      std::span<const int64_t> skip_channels = {});
  // Idempotency keys (table idempotency_key, the key stored as its SHA-256): ClaimRequestKey
  // takes the key of source_id for a notification, atomically across instances; one taken but
  // unanswered for stale_after counts as abandoned. AnswerRequestKey stores the accepted
  // notification's answer; ReleaseRequestKey lets go of an unanswered key (the notification was
  // not accepted); PurgeRequestKeys deletes at most `limit` keys older than a day and says how
  // many. Errors: "claim idempotency key: ...", "answer ...", "release ...", "purge ...".
  Result<RequestKeyClaim> ClaimRequestKey(const Ctx& ctx, int64_t source_id, std::string_view key,
                                          std::chrono::milliseconds stale_after);
  Status AnswerRequestKey(const Ctx& ctx, int64_t source_id, std::string_view key,
                          std::string_view answer);
  Status ReleaseRequestKey(const Ctx& ctx, int64_t source_id, std::string_view key);
  Result<int64_t> PurgeRequestKeys(const Ctx& ctx, int64_t limit);
  // The database's largest accepted statement in bytes (@@max_allowed_packet), unprefixed.
  Result<int64_t> MaxAllowedPacket(const Ctx& ctx);
  Result<MessageLogPage> ListMessageLogs(const Ctx& ctx, MessageLogFilter filter);
  Result<model::MessageLog> GetMessageLog(const Ctx& ctx, int64_t id);
  // Deletes at most `limit` rows written more than older_than ago by the database's clock,
  // oldest first, never one that is "pending"; returns how many went. Safe to run from several
  // processes at once: each row is deleted once, and the others' statements wait for its lock.
  // "purge message_log: ...".
  Result<int64_t> PurgeMessageLogs(const Ctx& ctx, std::chrono::milliseconds older_than,
                                   int64_t limit);
  // The rows of the filter; "list message_log: ..." on failure.
  Result<std::vector<model::MessageLog>> ListResendable(const Ctx& ctx, const ResendFilter& filter);

  // Administrator keys. CreateAdminKey issues the key ("ak-" and 64 hex digits) into Key;
  // the database keeps its digest and no read hands it out. GetAdminKeyByKey finds the key's
  // digest; its errors never carry the key. Errors, e.g. "create admin_key: Error 1062 ...",
  // "get admin_key 3: sql: no rows in result set", "get admin_key by key: sql: no rows in result
  // set", "list admin_keys: ...", "delete admin_key 3: ...".
  Status CreateAdminKey(const Ctx& ctx, model::AdminKey& key, const Audit* audit = nullptr);
  Result<std::vector<model::AdminKey>> ListAdminKeys(const Ctx& ctx);
  Result<model::AdminKey> GetAdminKey(const Ctx& ctx, int64_t id);
  Result<model::AdminKey> GetAdminKeyByKey(const Ctx& ctx, std::string_view key);
  Status DeleteAdminKey(const Ctx& ctx, int64_t id, const Audit* audit = nullptr);

  // The audit trail. The changes that take an Audit write it in their own transaction;
  // WriteAudit writes one for a change that has none of its own to share (a resend, whose rows
  // the deliveries write). "create audit_log: ...", "list audit_log: ...".
  Status WriteAudit(const Ctx& ctx, const Audit& audit);
  Result<AuditPage> ListAudit(const Ctx& ctx, AuditFilter filter);

 private:
  // One statement of a change; with an audit, in one transaction with the audit row.
  Result<sql::ExecResult> execAudited(const Ctx& ctx, std::string_view query,
                                      std::initializer_list<sql::Arg> args, const Audit* audit);

  std::unique_ptr<sql::DB> db_;
  std::atomic<bool> insert_returning_{true};
  base::SharedRead<Result<model::Source>> sources_by_key_;
  base::SharedRead<Result<model::Template>> templates_;
  base::SharedRead<Result<RuleWithTemplate>> rules_;
  base::SharedRead<Result<std::vector<model::Channel>>> targets_;
  base::SharedRead<Result<std::vector<model::Silence>>> silences_;
};

// The bytes a row may take in the text of CreateLeasedMessageLogs's multi-row INSERT.
size_t LeasedRowStatementBytes(const model::MessageLog& row);

// Opens the pool on the database of the settings and pings it once; on failure e.g.
// "connect mysql: Error 2002 (HY000): Can't connect to server on '127.0.0.1' (115)".
// max_connections: connections open at most at once (a caller beyond them waits for one to come
// back); size it to the threads that use the store at the same time, so that none of them
// waits. At most 5 are kept idle; the time-outs are fixed.
Result<std::unique_ptr<Store>> NewStore(const sql::Settings& settings, int max_connections = 25);

// "nk-" and 64 lower-case hex digits of 32 bytes from getrandom(2); the process aborts if the
// system cannot deliver them rather than issue a weaker key.
std::string generateAPIKey();
// Lower-case hex SHA-256 of a key: what source.api_key holds.
std::string digestAPIKey(std::string_view api_key);

}  // namespace store

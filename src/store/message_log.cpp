// The message log's writes: one row per routed channel, and the outcome of its delivery.
#include <algorithm>
#include <limits>

#include "store/internal.h"

namespace store {

Status Store::CreateMessageLog(const Ctx& ctx, model::MessageLog& ml) {
  auto r =
      db_->Exec(ctx,
                "INSERT INTO message_log (rule_id, channel_id, source, event, payload, "
                "content, status, retry_count, resent_from) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {ml.RuleID, ml.ChannelID, ml.Source, ml.Event, ml.Payload, ml.Content, ml.Status,
                 ml.RetryCount, ml.ResentFrom});
  if (!r) return fail("create message_log", r.error());
  ml.ID = r->last_insert_id;
  return {};
}

Status Store::CreateMessageLogs(const Ctx& ctx, std::span<const model::MessageLog> rows) {
  if (rows.empty()) return {};
  // Rows that end where they are written (silenced) carry their reason; the others leave
  // error_msg out of the statement.
  const bool reasons = std::ranges::any_of(
      rows, [](const model::MessageLog& ml) { return ml.ErrorMsg.has_value(); });
  std::string query =
      "INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, status, "
      "retry_count";
  query += reasons ? ", error_msg) VALUES " : ") VALUES ";
  std::vector<sql::Arg> args;
  args.reserve(rows.size() * 9);
  for (size_t i = 0; i < rows.size(); ++i) {
    const model::MessageLog& ml = rows[i];
    query += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?" : ", (?, ?, ?, ?, ?, ?, ?, ?";
    query += reasons ? ", ?)" : ")";
    for (sql::Arg a : {sql::Arg(ml.RuleID), sql::Arg(ml.ChannelID), sql::Arg(ml.Source),
                       sql::Arg(ml.Event), sql::Arg(ml.Payload), sql::Arg(ml.Content),
                       sql::Arg(ml.Status), sql::Arg(ml.RetryCount)}) {
      args.push_back(a);
    }
    if (reasons) args.emplace_back(ml.ErrorMsg);
  }
  if (auto r = db_->ExecInline(ctx, query, args); !r) return fail("create message_log", r.error());
  return {};
}

size_t LeasedRowStatementBytes(const model::MessageLog& ml) {
  // Escaping at most doubles a text; the rest is the row's share of the statement's text.
  return 2 * (ml.Source.size() + ml.Event.size() + ml.Payload.size() + ml.Content.size() +
              ml.Status.size()) +
         192;
}

Status Store::CreateLeasedMessageLogs(const Ctx& ctx, std::span<model::MessageLog* const> rows,
                                      std::chrono::milliseconds lease, std::string_view token,
                                      size_t max_statement_bytes) {
  if (rows.empty()) return {};
  const int64_t leaseUs = lease.count() * 1000;
  size_t bytes = 0;
  for (const model::MessageLog* ml : rows) bytes += LeasedRowStatementBytes(*ml);

  if (bytes > max_statement_bytes) {
    // Too large for one statement: one INSERT per row, all in one transaction.
    auto tx = db_->Begin(ctx);
    if (!tx) return fail("create message_log", tx.error());
    for (model::MessageLog* ml : rows) {
      auto r = tx->Exec(
          "INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, "
          "status, retry_count, resent_from, lease_until) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "NOW(3) + INTERVAL ? MICROSECOND)",
          {ml->RuleID, ml->ChannelID, ml->Source, ml->Event, ml->Payload, ml->Content, ml->Status,
           ml->RetryCount, ml->ResentFrom, leaseUs});
      if (!r) return fail("create message_log", r.error());  // the Tx rolls back
      ml->ID = r->last_insert_id;
    }
    if (auto st = tx->Commit(); !st) return fail("create message_log", st.error());
    return {};
  }

  // One statement (its own transaction, one commit). The ids of a multi-row INSERT need not
  // be consecutive (auto-increment lock mode, increments above 1), but they increase in row
  // order: the rows' ids in ascending order are theirs in turn.
  const bool returning =
      insert_returning_.load(std::memory_order_relaxed) && db_->server().InsertReturning();
  std::string query =
      "INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, status, "
      "retry_count, resent_from, lease_until";
  query += returning ? ") VALUES " : ", claim) VALUES ";
  std::vector<sql::Arg> args;
  args.reserve(rows.size() * 11);
  for (size_t i = 0; i < rows.size(); ++i) {
    const model::MessageLog& ml = *rows[i];
    query += i == 0 ? "" : ", ";
    query += "(?, ?, ?, ?, ?, ?, ?, ?, ?, NOW(3) + INTERVAL ? MICROSECOND";
    query += returning ? ")" : ", ?)";
    for (sql::Arg a :
         {sql::Arg(ml.RuleID), sql::Arg(ml.ChannelID), sql::Arg(ml.Source), sql::Arg(ml.Event),
          sql::Arg(ml.Payload), sql::Arg(ml.Content), sql::Arg(ml.Status), sql::Arg(ml.RetryCount),
          sql::Arg(ml.ResentFrom), sql::Arg(leaseUs)}) {
      args.push_back(a);
    }
    if (!returning) args.emplace_back(token);
  }

  sql::Rows ids;
  if (returning) {
    // The ids come back with the INSERT itself, and the rows need no token to be found by.
    query += " RETURNING id";
    auto r = db_->QueryInline(ctx, query, args);
    if (!r) return fail("create message_log", r.error());
    ids = std::move(*r);
  } else {
    if (auto r = db_->ExecInline(ctx, query, args); !r) {
      return fail("create message_log", r.error());
    }
    auto r = db_->Query(ctx, "SELECT id FROM message_log WHERE claim = ? ORDER BY id", {token});
    if (!r) return fail("create message_log: read ids", r.error());
    ids = std::move(*r);
  }
  if (ids.size() != rows.size()) {
    // Only a claim of rows whose lease ran out already can have replaced the token; the rows
    // are there and the claimer delivers them, but whose they are is unknown: try again later
    // (not written again at once, which a kind other than Unavailable would bring).
    return base::Fail("create message_log: read ids: " + std::to_string(ids.size()) + " of " +
                          std::to_string(rows.size()) +
                          (returning ? " rows came back" : " rows carry their token"),
                      base::ErrorKind::kUnavailable);
  }
  std::vector<int64_t> got(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto st = ids[i].ScanAt(0, &got[i]); !st) {
      return fail("create message_log: read ids", st.error());
    }
  }
  // RETURNING is documented to return the inserted rows, not in which order: the ids are put
  // in order here, as the token's SELECT does.
  if (returning) std::sort(got.begin(), got.end());
  for (size_t i = 0; i < rows.size(); ++i) rows[i]->ID = got[i];
  return {};
}

Status Store::FinishMessageLogs(const Ctx& ctx, std::span<const DeliveryOutcome> outcomes) {
  if (outcomes.empty()) return {};
  if (outcomes.size() == 1) {
    const DeliveryOutcome& o = outcomes.front();
    auto r = db_->Exec(ctx,
                       "UPDATE message_log SET status = ?, error_msg = ?, response = ?, "
                       "retry_count = ?, lease_until = NULL, claim = NULL WHERE id = ?",
                       {o.Status, o.ErrorMsg, o.Response, o.RetryCount, o.ID});
    if (!r) return fail("finish message_log " + std::to_string(o.ID), r.error());
    return {};
  }
  // One statement for the batch. Of two outcomes for one row the later one counts, as it
  // would with one UPDATE after the other.
  std::vector<const DeliveryOutcome*> last;
  last.reserve(outcomes.size());
  for (const DeliveryOutcome& o : outcomes) {
    auto same = std::find_if(last.begin(), last.end(),
                             [&](const DeliveryOutcome* p) { return p->ID == o.ID; });
    if (same != last.end()) {
      *same = &o;
    } else {
      last.push_back(&o);
    }
  }
  std::vector<sql::Arg> args;
  args.reserve(last.size() * 9);
  std::string query = "UPDATE message_log SET ";
  auto column = [&](std::string_view name, auto value) {
    query += name;
    query += " = CASE id";
    for (const DeliveryOutcome* o : last) {
      query += " WHEN ? THEN ?";
      args.emplace_back(o->ID);
      args.push_back(value(*o));
    }
    query += " END, ";
  };
  column("status", [](const DeliveryOutcome& o) { return sql::Arg(o.Status); });
  column("error_msg", [](const DeliveryOutcome& o) { return sql::Arg(o.ErrorMsg); });
  column("response", [](const DeliveryOutcome& o) { return sql::Arg(o.Response); });
  column("retry_count", [](const DeliveryOutcome& o) { return sql::Arg(o.RetryCount); });
  query += "lease_until = NULL, claim = NULL WHERE id IN (";
  for (size_t i = 0; i < last.size(); ++i) {
    query += i == 0 ? "?" : ", ?";
    args.emplace_back(last[i]->ID);
  }
  query += ")";
  if (auto r = db_->ExecInline(ctx, query, args); !r) return fail("finish message_log", r.error());
  return {};
}

Result<std::vector<model::MessageLog>> Store::ClaimExpiredMessageLogs(
    const Ctx& ctx, std::string_view claim, std::chrono::milliseconds lease, int64_t limit,
    std::span<const int64_t> skip_channels) {
  // One UPDATE takes the rows: InnoDB locks each row it changes and checks the condition again
  // after waiting for a lock, so two instances never both take one row.
  std::string query =
      "UPDATE message_log SET claim = ?, lease_until = NOW(3) + INTERVAL ? MICROSECOND WHERE "
      "status = 'pending' AND lease_until IS NOT NULL AND lease_until < NOW(3)";
  std::vector<sql::Arg> args{sql::Arg(claim), sql::Arg(static_cast<int64_t>(lease.count() * 1000))};
  if (!skip_channels.empty()) {
    query += " AND channel_id NOT IN (";
    for (size_t i = 0; i < skip_channels.size(); ++i) {
      query += i == 0 ? "?" : ", ?";
      args.emplace_back(skip_channels[i]);
    }
    query += ")";
  }
  query += " ORDER BY lease_until LIMIT ?";
  args.emplace_back(limit);
  // The usual claim keeps one prepared statement; a list of channels makes each text its own.
  auto taken =
      skip_channels.empty() ? db_->Exec(ctx, query, args) : db_->ExecInline(ctx, query, args);
  if (!taken) return fail("claim message_log", taken.error());
  if (taken->rows_affected == 0) return std::vector<model::MessageLog>{};
  auto rows = db_->Query(ctx,
                         "SELECT " + std::string(kMessageLogColumns) +
                             " FROM message_log WHERE claim = ? AND status = 'pending' ORDER BY id",
                         {claim});
  if (!rows) return fail("claim message_log", rows.error());
  auto logs = scanMessageLogs(*rows);
  if (!logs) return fail("claim message_log", logs.error());
  return logs;
}

Result<int64_t> Store::MaxAllowedPacket(const Ctx& ctx) {
  auto rows = db_->Query(ctx, "SELECT @@max_allowed_packet");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(sql::NoRows());
  int64_t n = 0;
  if (auto st = (*rows)[0].ScanAt(0, &n); !st) return std::unexpected(st.error());
  return n;
}

}  // namespace store

// Reading the message log: a page with the count of all matches, one row, or the rows to
// resend.
#include <atomic>
#include <limits>
#include <span>

#include "store/internal.h"

namespace store {

const std::string_view kMessageLogColumns =
    "id, rule_id, channel_id, source, event, payload, content, status, retry_count, response, "
    "error_msg, created_at, resent_from";

Result<std::vector<model::MessageLog>> scanMessageLogs(const sql::Rows& rows) {
  if (auto st = rows.RequireKnownColumns(
          {"id", "rule_id", "channel_id", "source", "event", "payload", "content", "status",
           "retry_count", "response", "error_msg", "created_at", "resent_from"},
          "model.MessageLog");
      !st) {
    return std::unexpected(st.error());
  }
  std::vector<model::MessageLog> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    sql::Row r = rows[i];
    model::MessageLog& m = out.emplace_back();
    for (Status st :
         {scanField(r, "id", &m.ID), scanField(r, "rule_id", &m.RuleID),
          scanField(r, "channel_id", &m.ChannelID), scanField(r, "source", &m.Source),
          scanField(r, "event", &m.Event), scanField(r, "payload", &m.Payload),
          scanField(r, "content", &m.Content), scanField(r, "status", &m.Status),
          scanField(r, "retry_count", &m.RetryCount), scanField(r, "response", &m.Response),
          scanField(r, "error_msg", &m.ErrorMsg), scanField(r, "created_at", &m.CreatedAt),
          scanField(r, "resent_from", &m.ResentFrom)}) {
      if (!st) return std::unexpected(st.error());
    }
  }
  return out;
}

Result<MessageLogPage> Store::ListMessageLogs(const Ctx& ctx, MessageLogFilter filter) {
  // Only these fixed fragments enter the SQL text; the values travel as arguments.
  std::string where = "WHERE 1=1";
  std::vector<sql::Arg> args;
  if (!filter.Source.empty()) {
    where += " AND source = ?";
    args.emplace_back(filter.Source);
  }
  if (!filter.Event.empty()) {
    where += " AND event = ?";
    args.emplace_back(filter.Event);
  }
  if (!filter.Status.empty()) {
    where += " AND status = ?";
    args.emplace_back(filter.Status);
  }
  // With both names the one index that holds them in id order: left to itself, MariaDB
  // intersects the two single-name indexes and sorts what they share (seconds at 10^7 rows).
  // A database not yet brought up to date by --init-db lacks that index: the hint is then
  // dropped (for the rest of the run) rather than failing the read.
  static std::atomic<bool> hint_index{true};
  const bool hinted =
      hint_index.load(std::memory_order_relaxed) && !filter.Source.empty() && !filter.Event.empty();
  const std::string from =
      hinted ? "message_log FORCE INDEX (idx_message_log_source_event) " : "message_log ";
  const std::string counted = where;
  const size_t countedArgs = args.size();
  if (filter.BeforeID > 0) {
    where += " AND id < ?";
    args.emplace_back(filter.BeforeID);
  }

  MessageLogPage page;
  // The total counts every match, wherever the page starts.
  auto count =
      db_->Query(ctx, "SELECT COUNT(*) FROM " + from + counted, std::span(args).first(countedArgs));
  if (!count && hinted && count.error().message.starts_with("Error 1176 ")) {
    hint_index.store(false, std::memory_order_relaxed);
    return ListMessageLogs(ctx, std::move(filter));
  }
  if (!count) return std::unexpected(count.error());
  if (count->empty()) return std::unexpected(sql::NoRows());
  if (auto st = (*count)[0].ScanAt(0, &page.Total); !st) return std::unexpected(st.error());

  if (filter.Page <= 0) filter.Page = 1;
  if (filter.PageSize <= 0) filter.PageSize = 20;
  // (page - 1) * page size rows are skipped, none after a before_id: the page then starts at
  // a key, which costs the same at any depth. An offset beyond 64 bits lies past any table.
  int64_t offset = 0;
  if (filter.BeforeID <= 0) {
    if (filter.Page - 1 > std::numeric_limits<int64_t>::max() / filter.PageSize) return page;
    offset = (filter.Page - 1) * filter.PageSize;
  }

  args.emplace_back(filter.PageSize);
  args.emplace_back(offset);
  // The record's columns by name: the table also holds the delivery's lease. The page's ids
  // are found first, in an index of the filter that holds them (rows skipped by the offset, or
  // passed over on the way to the key, are never read whole); then only those rows are read.
  const std::string query =
      "SELECT " + std::string(kMessageLogColumns) + " FROM message_log JOIN (SELECT id FROM " +
      from + where + " ORDER BY id DESC LIMIT ? OFFSET ?) AS page USING (id) ORDER BY id DESC";
  auto rows = db_->Query(ctx, query, args);
  if (!rows) return std::unexpected(rows.error());
  auto logs = scanMessageLogs(*rows);
  if (!logs) return std::unexpected(logs.error());
  page.Logs = std::move(*logs);
  return page;
}

Result<model::MessageLog> Store::GetMessageLog(const Ctx& ctx, int64_t id) {
  const std::string prefix = "get message_log " + std::to_string(id);
  auto rows = db_->Query(
      ctx, "SELECT " + std::string(kMessageLogColumns) + " FROM message_log WHERE id = ?", {id});
  if (!rows) return fail(prefix, rows.error());
  auto logs = scanMessageLogs(*rows);
  if (!logs) return fail(prefix, logs.error());
  if (logs->empty()) return fail(prefix, sql::NoRows());
  return std::move(logs->front());
}

Result<std::vector<model::MessageLog>> Store::ListResendable(const Ctx& ctx,
                                                             const ResendFilter& filter) {
  std::string query = "SELECT " + std::string(kMessageLogColumns) + " FROM message_log WHERE 1=1";
  std::vector<sql::Arg> args;
  std::array<std::string, 2> times;  // the texts the arguments borrow
  if (!filter.Status.empty()) {
    query += " AND status = ?";
    args.emplace_back(filter.Status);
  }
  if (!filter.Source.empty()) {
    query += " AND source = ?";
    args.emplace_back(filter.Source);
  }
  if (!filter.Event.empty()) {
    query += " AND event = ?";
    args.emplace_back(filter.Event);
  }
  if (filter.ChannelID != 0) {
    query += " AND channel_id = ?";
    args.emplace_back(filter.ChannelID);
  }
  whereCreatedIn(query, args, &times, filter.Since, filter.Until);
  query += " ORDER BY id LIMIT ?";
  args.emplace_back(filter.Limit);
  auto rows = db_->Query(ctx, query, args);
  if (!rows) return fail("list message_log", rows.error());
  auto logs = scanMessageLogs(*rows);
  if (!logs) return fail("list message_log", logs.error());
  return logs;
}

}  // namespace store

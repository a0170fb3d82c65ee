// The message log: one row per routed channel, read back page by page.
#include <limits>

#include "store/internal.h"

namespace store {

namespace {

Result<std::vector<model::MessageLog>> scanMessageLogs(const sql::Rows& rows) {
  if (auto st = rows.RequireKnownColumns(
          {"id", "rule_id", "channel_id", "source", "event", "payload", "content", "status",
           "retry_count", "response", "error_msg", "created_at"},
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
          scanField(r, "error_msg", &m.ErrorMsg), scanField(r, "created_at", &m.CreatedAt)}) {
      if (!st) return std::unexpected(st.error());
    }
  }
  return out;
}

}  // namespace

Status Store::CreateMessageLog(const Ctx& ctx, model::MessageLog& ml) {
  auto r = db_->Exec(ctx,
                     "INSERT INTO message_log (rule_id, channel_id, source, event, payload, "
                     "content, status, retry_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     {ml.RuleID, ml.ChannelID, ml.Source, ml.Event, ml.Payload, ml.Content,
                      ml.Status, ml.RetryCount});
  if (!r) return fail("create message_log", r.error());
  ml.ID = r->last_insert_id;
  return {};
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

  MessageLogPage page;
  auto count = db_->Query(ctx, "SELECT COUNT(*) FROM message_log " + where, args);
  if (!count) return std::unexpected(count.error());
  if (count->empty()) return std::unexpected(sql::NoRows());
  if (auto st = (*count)[0].ScanAt(0, &page.Total); !st) return std::unexpected(st.error());

  if (filter.Page <= 0) filter.Page = 1;
  if (filter.PageSize <= 0) filter.PageSize = 20;
  // (page - 1) * page size rows are skipped; an offset beyond 64 bits lies past any table.
  if (filter.Page - 1 > std::numeric_limits<int64_t>::max() / filter.PageSize) return page;
  int64_t offset = (filter.Page - 1) * filter.PageSize;

  args.emplace_back(filter.PageSize);
  args.emplace_back(offset);
  auto rows = db_->Query(
      ctx, "SELECT * FROM message_log " + where + " ORDER BY id DESC LIMIT ? OFFSET ?", args);
  if (!rows) return std::unexpected(rows.error());
  auto logs = scanMessageLogs(*rows);
  if (!logs) return std::unexpected(logs.error());
  page.Logs = std::move(*logs);
  return page;
}

}  // namespace store

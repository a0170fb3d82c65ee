// Resender: message-log rows delivered again, each as a new delivery with a row of its own.
#include <unordered_map>

#include "engine/engine.h"
#include "engine/internal.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace engine {

base::Result<model::MessageLog> Resender::ResendOne(const base::Ctx& ctx, int64_t id) {
  auto row = store_->GetMessageLog(ctx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  std::vector<model::MessageLog> rows{std::move(*row)};
  auto started = Start(ctx, rows);
  if (!started) return std::unexpected(std::move(started.error()));
  if (started->empty()) {
    return base::Fail("channel " + std::to_string(rows.front().ChannelID) + " not found",
                      base::ErrorKind::kConflict);
  }
  // Read back for the times the database set; the row as written will do if that fails.
  auto stored = store_->GetMessageLog(ctx, started->front().ID);
  return stored ? std::move(*stored) : std::move(started->front());
}

base::Result<std::vector<int64_t>> Resender::Resend(const base::Ctx& ctx,
                                                    const store::ResendFilter& filter) {
  auto rows = store_->ListResendable(ctx, filter);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto started = Start(ctx, *rows);
  if (!started) return std::unexpected(std::move(started.error()));
  std::vector<int64_t> ids;
  ids.reserve(started->size());
  for (const model::MessageLog& row : *started) ids.push_back(row.ID);
  return ids;
}

base::Result<std::vector<model::MessageLog>> Resender::Start(
    const base::Ctx& ctx, const std::vector<model::MessageLog>& old) {
  // Each channel as it is configured now, read once per call.
  std::unordered_map<int64_t, std::optional<model::Channel>> channels;
  std::vector<DeliveryJob> jobs;
  std::vector<model::MessageLog> rows;
  for (const model::MessageLog& from : old) {
    auto [it, fresh] = channels.try_emplace(from.ChannelID);
    if (fresh) {
      auto ch = store_->GetChannel(ctx, from.ChannelID);
      if (ch) {
        it->second = std::move(*ch);
      } else if (!ch.error().IsNotFound()) {
        return std::unexpected(std::move(ch.error()));
      }
    }
    // A row whose channel is gone has nowhere to go.
    if (!it->second) continue;
    const model::Channel& ch = *it->second;
    jobs.push_back(
        internal::NewDeliveryJob(from.Source, from.Event, ch.ID, ch.Type, ch.Config, from.Content));
    model::MessageLog& row = rows.emplace_back();
    row.RuleID = from.RuleID;
    row.ChannelID = ch.ID;
    row.Source = from.Source;
    row.Event = from.Event;
    row.Payload = from.Payload;
    row.Content = from.Content;
    row.Status = "pending";
    row.ResentFrom = from.ID;
    deliveries_->BoundForStorage(row);
  }
  if (rows.empty()) return rows;

  // The new rows exist, with their ids, before the deliveries start: the answer names them.
  if (deliveries_->options().record_outcome) {
    auto st = deliveries_->WritePendingRows(rows);
    if (!st) {
      metrics::CountMessageLogWriteFailure();
      return std::unexpected(std::move(st.error()));
    }
    for (size_t i = 0; i < jobs.size(); ++i) jobs[i].row_id = rows[i].ID;
  } else {
    for (model::MessageLog& row : rows) {
      if (auto st = store_->CreateMessageLog(ctx, row); !st) {
        metrics::CountMessageLogWriteFailure();
        return std::unexpected(std::move(st.error()));
      }
    }
  }
  for (auto& job : jobs) deliveries_->Deliver(std::move(job));
  logging::Info("message logs resent", {{"rows", static_cast<int64_t>(rows.size())}});
  return rows;
}

}  // namespace engine

// Administration of delivery channels. An update or delete clears every cached channel list
// (nothing maps a channel to the rules that list it), so a re-pointed or deleted channel is
// not delivered to the former way.
#include <optional>

#include "handler/admin_answer.h"
#include "handler/handler.h"
#include "handler/internal.h"

namespace handler {
namespace {

struct createChannelReq {
  std::string Name;
  std::string Type;
  std::optional<std::string> Config;  // raw JSON as written; the literal null counts as given
  int64_t Status = 0;
};

base::Status bindChannel(std::string_view body, createChannelReq& req) {
  json::RequestBinder b("createChannelReq", "handler.createChannelReq");
  b.Text("name", "Name", &req.Name, json::Rule::kRequired)
      .Text("type", "Type", &req.Type, json::Rule::kRequired)
      .Raw("config", "Config", &req.Config, json::Rule::kRequired)
      .Int("status", "Status", &req.Status);
  return b.Bind(body);
}

model::Channel toChannel(const createChannelReq& req) {
  model::Channel ch;
  ch.Name = req.Name;
  ch.Type = req.Type;
  ch.Config = req.Config;
  ch.Status = req.Status;
  return ch;
}

void clearChannels(cache::Cache* cache) {
  if (cache != nullptr) (void)cache->InvalidateAllChannels(invalidationCtx());
}

}  // namespace

void ChannelHandler::Create(http::Context& c) {
  createChannelReq req;
  if (auto st = bindChannel(c.Body(), req); !st) return answerError(c, 400, st.error().message);
  if (req.Status == 0) req.Status = 1;
  // Neither the type nor the configuration is checked: senders read their own keys when
  // they deliver.
  model::Channel ch = toChannel(req);
  answerCreated(c, store_->CreateChannel(c.Ctx(), ch), ch);
}

void ChannelHandler::List(http::Context& c) { answerList(c, store_->ListChannels(c.Ctx())); }

void ChannelHandler::Get(http::Context& c) {
  answerRead(c, store_->GetChannel(c.Ctx(), pathID(c)), "channel not found");
}

void ChannelHandler::Update(http::Context& c) {
  int64_t id = pathID(c);
  createChannelReq req;
  if (auto st = bindChannel(c.Body(), req); !st) return answerError(c, 400, st.error().message);
  answerChanged(c, store_->UpdateChannel(c.Ctx(), id, toChannel(req)),
                [&] { clearChannels(cache_); });
}

void ChannelHandler::Delete(http::Context& c) {
  answerChanged(c, store_->DeleteChannel(c.Ctx(), pathID(c)), [&] { clearChannels(cache_); });
}

}  // namespace handler

// Administration of delivery channels. An update or delete clears every cached channel list
// (nothing maps a channel to the rules that list it), so a re-pointed or deleted channel is
// not delivered to the former way.
#include <optional>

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

}  // namespace

void ChannelHandler::Create(http::Context& c) {
  createChannelReq req;
  if (auto st = bindChannel(c.Body(), req); !st) return answerError(c, 400, st.error().message);
  if (req.Status == 0) req.Status = 1;
  // Neither the type nor the configuration is checked: senders read their own keys when
  // they deliver.
  model::Channel ch = toChannel(req);
  if (auto st = store_->CreateChannel(c.Ctx(), ch); !st) {
    return answerError(c, 409, st.error().message);
  }
  answerRecord(c, 201, ch);
}

void ChannelHandler::List(http::Context& c) {
  auto list = store_->ListChannels(c.Ctx());
  if (!list) return answerError(c, 500, list.error().message);
  answerRecord(c, 200, *list);
}

void ChannelHandler::Get(http::Context& c) {
  auto ch = store_->GetChannel(c.Ctx(), pathID(c));
  if (!ch) return answerError(c, 404, "channel not found");
  answerRecord(c, 200, *ch);
}

void ChannelHandler::Update(http::Context& c) {
  int64_t id = pathID(c);
  createChannelReq req;
  if (auto st = bindChannel(c.Body(), req); !st) return answerError(c, 400, st.error().message);
  if (auto st = store_->UpdateChannel(c.Ctx(), id, toChannel(req)); !st) {
    return answerError(c, 500, st.error().message);
  }
  if (cache_ != nullptr) (void)cache_->InvalidateAllChannels(invalidationCtx());
  answerOK(c);
}

void ChannelHandler::Delete(http::Context& c) {
  if (auto st = store_->DeleteChannel(c.Ctx(), pathID(c)); !st) {
    return answerError(c, 500, st.error().message);
  }
  if (cache_ != nullptr) (void)cache_->InvalidateAllChannels(invalidationCtx());
  answerOK(c);
}

}  // namespace handler

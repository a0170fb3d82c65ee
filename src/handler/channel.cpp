// Administration of delivery channels. An update or delete clears every cached channel list
// (nothing maps a channel to the rules that list it), so a re-pointed or deleted channel is
// not delivered to the former way.
#include <optional>

#include "adapter/adapter.h"
#include "handler/admin_answer.h"
#include "handler/audit.h"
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

// The kind's check of a bound request; the configuration is the JSON text as bound.
base::Status checkChannel(const createChannelReq& req) {
  return adapter::CheckConfig(req.Type, req.Config.value_or("null"));
}

std::string kindsBody() {
  json::Writer w;
  w.BeginArray();
  for (const adapter::KindInfo* k : adapter::Kinds()) {
    w.BeginObject().Key("name").String(k->name).Key("fields").BeginArray();
    for (const adapter::FieldSpec& f : k->fields) {
      w.BeginObject().Key("name").String(f.name).Key("type").String(adapter::FieldTypeName(f.type));
      w.Key("required").Bool(f.required).Key("secret").Bool(f.secret);
      if (!f.default_value.empty()) w.Key("default").String(f.default_value);
      if (!f.choices.empty()) {
        w.Key("choices").BeginArray();
        for (std::string_view choice : f.choices) w.String(choice);
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray().Key("size_limit").Int(static_cast<int64_t>(k->size_limit));
    w.Key("size_unit").String(k->limit_in_chars ? "characters" : "bytes");
    w.Key("rate_per_minute").Int(k->rate_per_minute).EndObject();
  }
  w.EndArray();
  return w.Take();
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
  if (checkConfig_) {
    if (auto st = checkChannel(req); !st) return answerError(c, 400, st.error().message);
  }
  if (req.Status == 0) req.Status = 1;
  // Unless checked above, neither the type nor the configuration is looked at: senders read
  // their own keys when they deliver.
  model::Channel ch = toChannel(req);
  store::Audit audit = createAudit(c, "channel", ch);
  answerCreated(c, store_->CreateChannel(c.Ctx(), ch, &audit), ch);
}

void ChannelHandler::List(http::Context& c) { answerList(c, store_->ListChannels(c.Ctx())); }

void ChannelHandler::Get(http::Context& c) {
  answerRead(c, store_->GetChannel(c.Ctx(), pathID(c)), "channel not found");
}

void ChannelHandler::Update(http::Context& c) {
  int64_t id = pathID(c);
  createChannelReq req;
  if (auto st = bindChannel(c.Body(), req); !st) return answerError(c, 400, st.error().message);
  if (checkConfig_) {
    if (auto st = checkChannel(req); !st) return answerError(c, 400, st.error().message);
  }
  model::Channel ch = toChannel(req);
  store::Audit audit =
      changeAudit(c, "update", "channel", id, store_->GetChannel(c.Ctx(), id), std::optional(ch));
  answerChanged(c, store_->UpdateChannel(c.Ctx(), id, ch, &audit), [&] { clearChannels(cache_); });
}

void ChannelHandler::Delete(http::Context& c) {
  const int64_t id = pathID(c);
  store::Audit audit = changeAudit<model::Channel>(c, "delete", "channel", id,
                                                   store_->GetChannel(c.Ctx(), id), std::nullopt);
  answerChanged(c, store_->DeleteChannel(c.Ctx(), id, &audit), [&] { clearChannels(cache_); });
}

void ChannelHandler::Types(http::Context& c) {
  static const std::string body = kindsBody();
  c.JSON(200, body);
}

}  // namespace handler

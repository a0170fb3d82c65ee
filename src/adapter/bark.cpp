// Bark push sender.
#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "json/json.h"

namespace adapter {

namespace {
constexpr WebhookKind kKind{"bark", barkAnswer};
}  // namespace

std::string barkBody(std::string_view title, std::string_view content) {
  json::Writer w;
  w.BeginObject().Key("title").String(title).Key("body").String(content).EndObject();
  return w.Take();
}

base::Result<std::pair<std::string, std::string>> BarkSender::request(
    std::string_view title, std::string_view content, std::string_view config) const {
  std::string url;
  if (auto st = decodeConfig(config, "barkConfig", {{.name = "url", .text = &url}}); !st) {
    return base::FailWrap("parse bark config", st.error());
  }
  return std::pair{std::move(url), barkBody(title, content)};
}

base::Status BarkSender::Send(std::string_view title, std::string_view content,
                              std::string_view config) {
  auto req = request(title, content, config);
  if (!req) return std::unexpected(req.error());
  return postJSON(client_, kKind, std::move(req->first), std::move(req->second));
}

void BarkSender::Start(std::string title, std::string content, std::string config,
                       AttemptDone done) {
  auto req = request(title, content, config);
  if (!req) return finishAtOnce(dispatcher_, std::move(done), req.error());
  startPostJSON(client_, dispatcher_, kKind, std::move(req->first), std::move(req->second),
                std::move(done));
}

}  // namespace adapter

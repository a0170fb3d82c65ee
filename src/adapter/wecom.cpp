// WeCom group robot sender.
#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "json/json.h"

namespace adapter {

namespace {
constexpr WebhookKind kKind{"wecom", wecomAnswer};
}  // namespace

std::string wecomBody(std::string_view title, std::string_view content) {
  std::string markdown = "## ";
  markdown.append(title).append("\n").append(content);
  json::Writer w;
  w.BeginObject().Key("msgtype").String("markdown").Key("markdown").BeginObject();
  w.Key("content").String(markdown);
  w.EndObject().EndObject();
  return w.Take();
}

base::Result<std::pair<std::string, std::string>> WeComSender::request(
    std::string_view title, std::string_view content, std::string_view config) const {
  std::string webhook_url;
  if (auto st =
          decodeConfig(config, "wecomConfig", {{.name = "webhook_url", .text = &webhook_url}});
      !st) {
    return base::FailWrap("parse wecom config", st.error());
  }
  return std::pair{std::move(webhook_url), wecomBody(title, content)};
}

base::Status WeComSender::Send(std::string_view title, std::string_view content,
                               std::string_view config) {
  auto req = request(title, content, config);
  if (!req) return std::unexpected(req.error());
  return postJSON(client_, kKind, std::move(req->first), std::move(req->second));
}

void WeComSender::Start(std::string title, std::string content, std::string config,
                        AttemptDone done) {
  auto req = request(title, content, config);
  if (!req) return finishAtOnce(dispatcher_, std::move(done), req.error());
  startPostJSON(client_, dispatcher_, kKind, std::move(req->first), std::move(req->second),
                std::move(done));
}

}  // namespace adapter

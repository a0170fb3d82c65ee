// WeCom group robot sender.
#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "json/json.h"

namespace adapter {

std::string wecomBody(std::string_view title, std::string_view content) {
  std::string markdown = "## ";
  markdown.append(title).append("\n").append(content);
  json::Writer w;
  w.BeginObject().Key("msgtype").String("markdown").Key("markdown").BeginObject();
  w.Key("content").String(markdown);
  w.EndObject().EndObject();
  return w.Take();
}

base::Status WeComSender::Send(std::string_view title, std::string_view content,
                               std::string_view config) {
  std::string webhook_url;
  if (auto st =
          decodeConfig(config, "wecomConfig", {{.name = "webhook_url", .text = &webhook_url}});
      !st) {
    return base::FailWrap("parse wecom config", st.error());
  }
  return postJSON(client_, "wecom", std::move(webhook_url), wecomBody(title, content));
}

}  // namespace adapter

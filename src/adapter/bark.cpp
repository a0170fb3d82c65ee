// Bark push sender.
#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "json/json.h"

namespace adapter {

std::string barkBody(std::string_view title, std::string_view content) {
  json::Writer w;
  w.BeginObject().Key("title").String(title).Key("body").String(content).EndObject();
  return w.Take();
}

base::Status BarkSender::Send(std::string_view title, std::string_view content,
                              std::string_view config) {
  std::string url;
  if (auto st = decodeConfig(config, "barkConfig", {{.name = "url", .text = &url}}); !st) {
    return base::FailWrap("parse bark config", st.error());
  }
  return postJSON(client_, "bark", std::move(url), barkBody(title, content));
}

}  // namespace adapter

// DingTalk group robot sender.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "base/escape.h"
#include "json/json.h"

namespace adapter {

namespace {
constexpr WebhookKind kKind{"dingtalk", dingtalkAnswer};
}  // namespace

std::string dingtalkSign(int64_t timestamp, std::string_view secret) {
  std::string to_sign = std::to_string(timestamp) + "\n" + std::string(secret);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac, &mac_len);
  std::string b64(4 * ((mac_len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(mac_len));
  return base::PercentEncode(b64);
}

std::string dingtalkBody(std::string_view title, std::string_view content) {
  json::Writer w;
  w.BeginObject().Key("msgtype").String("markdown").Key("markdown").BeginObject();
  w.Key("title").String(title).Key("text").String(content);
  w.EndObject().EndObject();
  return w.Take();
}

base::Result<std::pair<std::string, std::string>> DingTalkSender::request(
    std::string_view title, std::string_view content, std::string_view config) const {
  std::string webhook_url, secret;
  if (auto st = decodeConfig(
          config, "dingtalkConfig",
          {{.name = "webhook_url", .text = &webhook_url}, {.name = "secret", .text = &secret}});
      !st) {
    return base::FailWrap("parse dingtalk config", st.error());
  }
  std::string url = std::move(webhook_url);
  if (!secret.empty()) {
    int64_t timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The webhook URL already carries its access token, so the parameters follow with "&".
    url += "&timestamp=" + std::to_string(timestamp) + "&sign=" + dingtalkSign(timestamp, secret);
  }
  return std::pair{std::move(url), dingtalkBody(title, content)};
}

base::Status DingTalkSender::Send(std::string_view title, std::string_view content,
                                  std::string_view config) {
  auto req = request(title, content, config);
  if (!req) return std::unexpected(req.error());
  return postJSON(client_, kKind, std::move(req->first), std::move(req->second));
}

void DingTalkSender::Start(std::string title, std::string content, std::string config,
                           AttemptDone done) {
  auto req = request(title, content, config);
  if (!req) return finishAtOnce(dispatcher_, std::move(done), req.error());
  startPostJSON(client_, dispatcher_, kKind, std::move(req->first), std::move(req->second),
                std::move(done));
}

}  // namespace adapter

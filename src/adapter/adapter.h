// Channel senders: deliver one rendered message to one channel.
//
// NewSender picks the sender for a channel type ("dingtalk", "wecom", "bark", "email"; letter
// case counts). Send(title, content, config) makes one attempt and returns when the delivery
// has been completed or has failed; config is the channel's raw JSON configuration, decoded on
// every call (exact key first, else a key that differs only in letter case; unknown keys
// ignored; null gives empty fields).
//
// The webhook senders POST compact JSON with Content-Type "application/json" through the
// process-wide HTTP client (httpclient::Shared()); they never read the answer's body, and a
// status of 400 or more is an error. Errors:
//   "parse <type> config: <decoder message>"   the configuration does not decode
//   "<type> send: <client message>"            the request could not be carried out
//   "<type> returned status <code>"            the answer's status is 400 or more
//
// The e-mail sender speaks SMTP to the configured server itself (implicit TLS on port 465,
// else plain upgraded with STARTTLS when offered; certificates verified against the system's
// roots; AUTH PLAIN when a user is set, never in clear text to another machine). CR and LF in
// the title are sent as blanks in the Subject header so that a title cannot add header lines.
// Every SMTP command (and the connection) has a time-out of 30 seconds.
//
// Senders are cheap, created per delivery, and safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpclient/httpclient.h"

namespace adapter {

// The smtp section of the service's configuration.
struct SMTPSettings {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string from;
};

class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  virtual base::Status Send(std::string_view title, std::string_view content,
                            std::string_view config) = 0;
  virtual std::string Type() const = 0;
};

// Fails with "unknown channel type: <type>".
base::Result<std::unique_ptr<ChannelSender>> NewSender(std::string_view channelType,
                                                       const SMTPSettings& smtpCfg);

// DingTalk group robot: {"msgtype":"markdown","markdown":{"title":T,"text":C}} to webhook_url,
// signed with "&timestamp=<ms>&sign=<signature>" when the configuration has a secret.
class DingTalkSender final : public ChannelSender {
 public:
  explicit DingTalkSender(httpclient::Client& client = httpclient::Shared()) : client_(client) {}
  base::Status Send(std::string_view title, std::string_view content,
                    std::string_view config) override;
  std::string Type() const override { return "dingtalk"; }

 private:
  httpclient::Client& client_;
};

// WeCom group robot: {"msgtype":"markdown","markdown":{"content":"## T\nC"}} to webhook_url.
class WeComSender final : public ChannelSender {
 public:
  explicit WeComSender(httpclient::Client& client = httpclient::Shared()) : client_(client) {}
  base::Status Send(std::string_view title, std::string_view content,
                    std::string_view config) override;
  std::string Type() const override { return "wecom"; }

 private:
  httpclient::Client& client_;
};

// Bark push: {"title":T,"body":C} to url.
class BarkSender final : public ChannelSender {
 public:
  explicit BarkSender(httpclient::Client& client = httpclient::Shared()) : client_(client) {}
  base::Status Send(std::string_view title, std::string_view content,
                    std::string_view config) override;
  std::string Type() const override { return "bark"; }

 private:
  httpclient::Client& client_;
};

// Limits of the e-mail sender; tests shorten them.
struct EmailOptions {
  std::chrono::milliseconds connect_timeout{30'000};  // TCP connect
  std::chrono::milliseconds command_timeout{30'000};  // each command and its answer, TLS handshake
  int64_t implicit_tls_port = 465;                    // the port that means TLS from the first byte
};

namespace smtp {
class Client;
}

// E-mail to the "to" list of the configuration, through the SMTP server of the settings.
class EmailSender final : public ChannelSender {
 public:
  explicit EmailSender(SMTPSettings cfg, EmailOptions options = {})
      : cfg_(std::move(cfg)), options_(options) {}
  base::Status Send(std::string_view title, std::string_view content,
                    std::string_view config) override;
  std::string Type() const override { return "email"; }
  const SMTPSettings& cfg() const { return cfg_; }

 private:
  base::Status sendTLS(const std::string& addr, const std::vector<std::string>& to,
                       std::string_view msg) const;
  base::Status sendSTARTTLS(const std::string& addr, const std::vector<std::string>& to,
                            std::string_view msg) const;
  base::Status authAndSend(smtp::Client& client, const std::vector<std::string>& to,
                           std::string_view msg) const;

  SMTPSettings cfg_;
  EmailOptions options_;
};

std::unique_ptr<EmailSender> NewEmailSender(SMTPSettings cfg);

// Helpers exposed for tests.

// The DingTalk signature as it goes into the URL: Base64 of HMAC-SHA256("<timestamp>\n<secret>")
// keyed with the secret, escaped as a URL query component.
std::string dingtalkSign(int64_t timestamp, std::string_view secret);

// The request bodies of the webhook senders.
std::string dingtalkBody(std::string_view title, std::string_view content);
std::string wecomBody(std::string_view title, std::string_view content);
std::string barkBody(std::string_view title, std::string_view content);

// The e-mail: From, To (joined by ", "), Subject, MIME-Version and Content-Type header lines,
// an empty line and the body as it is. CR and LF in the subject become blanks.
std::string buildEmail(std::string_view from, const std::vector<std::string>& to,
                       std::string_view subject, std::string_view body);

}  // namespace adapter

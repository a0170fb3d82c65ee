// E-mail sender: one plain-text message over SMTP.
#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "adapter/smtp_client.h"

namespace adapter {

std::string buildEmail(std::string_view from, const std::vector<std::string>& to,
                       std::string_view subject, std::string_view body) {
  std::string msg;
  msg.reserve(from.size() + subject.size() + body.size() + 128);
  msg.append("From: ").append(from).append("\r\n");
  msg.append("To: ");
  for (size_t i = 0; i < to.size(); i++) {
    if (i) msg.append(", ");
    msg.append(to[i]);
  }
  msg.append("\r\n");
  // The title comes from a source's name and event; a line break in it must not start a
  // header line of its own.
  msg.append("Subject: ");
  for (char c : subject) msg.push_back(c == '\r' || c == '\n' ? ' ' : c);
  msg.append("\r\n");
  msg.append("MIME-Version: 1.0\r\n");
  msg.append("Content-Type: text/plain; charset=utf-8\r\n");
  msg.append("\r\n");
  msg.append(body);
  return msg;
}

base::Status EmailSender::Send(std::string_view title, std::string_view content,
                               std::string_view config) {
  std::vector<std::string> to;
  if (auto st = decodeConfig(config, "emailConfig", {{.name = "to", .list = &to}}); !st) {
    return base::FailWrap("parse email config", st.error());
  }
  if (to.empty()) return base::Fail("email: 'to' list is empty");
  std::string msg = buildEmail(cfg_.from, to, title, content);
  std::string addr = smtp::JoinHostPort(cfg_.host, cfg_.port);
  if (cfg_.port == options_.implicit_tls_port) return sendTLS(addr, to, msg);
  return sendSTARTTLS(addr, to, msg);
}

base::Status EmailSender::sendTLS(const std::string& addr, const std::vector<std::string>& to,
                                  std::string_view msg) const {
  auto conn = smtp::Conn::Dial(cfg_.host, cfg_.port, smtp::Clock::now() + options_.connect_timeout);
  if (!conn) return base::FailWrap("tls dial", conn.error());
  if (auto st = (*conn)->Handshake(cfg_.host, smtp::Clock::now() + options_.command_timeout); !st) {
    return base::FailWrap("tls dial", st.error());
  }
  smtp::Client client(std::move(*conn), cfg_.host, options_.command_timeout);
  if (auto st = client.Greet(); !st) {
    client.Close();
    return base::FailWrap("smtp client", st.error());
  }
  auto result = authAndSend(client, to, msg);
  client.Quit();
  return result;
}

base::Status EmailSender::sendSTARTTLS(const std::string& addr, const std::vector<std::string>& to,
                                       std::string_view msg) const {
  auto conn = smtp::Conn::Dial(cfg_.host, cfg_.port, smtp::Clock::now() + options_.connect_timeout);
  if (!conn) return base::FailWrap("dial", conn.error());
  smtp::Client client(std::move(*conn), cfg_.host, options_.command_timeout);
  if (auto st = client.Greet(); !st) {
    client.Close();
    return base::FailWrap("smtp client", st.error());
  }
  if (client.Extension("STARTTLS")) {
    if (auto st = client.StartTLS(); !st) {
      client.Quit();
      return base::FailWrap("starttls", st.error());
    }
  }
  auto result = authAndSend(client, to, msg);
  client.Quit();
  return result;
}

base::Status EmailSender::authAndSend(smtp::Client& client, const std::vector<std::string>& to,
                                      std::string_view msg) const {
  if (!cfg_.user.empty()) {
    if (auto st = client.AuthPlain(cfg_.user, cfg_.password, cfg_.host); !st) {
      return base::FailWrap("auth", st.error());
    }
  }
  if (auto st = client.Mail(cfg_.from); !st) return base::FailWrap("mail", st.error());
  for (const std::string& rcpt : to) {
    if (auto st = client.Rcpt(rcpt); !st) return base::FailWrap("rcpt " + rcpt, st.error());
  }
  if (auto st = client.Data(); !st) return base::FailWrap("data", st.error());
  if (auto st = client.WriteData(msg); !st) return base::FailWrap("write", st.error());
  return client.CloseData();
}

}  // namespace adapter

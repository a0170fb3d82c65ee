// E-mail sender: one plain-text message (or plain text and HTML from Markdown) over SMTP.
#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "adapter/smtp_client.h"

namespace adapter {

namespace {

// From, To (joined by ", "), Subject and MIME-Version header lines.
std::string mailHeaders(std::string_view from, const std::vector<std::string>& to,
                        std::string_view subject, size_t room) {
  std::string msg;
  msg.reserve(from.size() + subject.size() + room + 128);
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
  return msg;
}

}  // namespace

std::string buildEmail(std::string_view from, const std::vector<std::string>& to,
                       std::string_view subject, std::string_view body) {
  std::string msg = mailHeaders(from, to, subject, body.size());
  msg.append("Content-Type: text/plain; charset=utf-8\r\n");
  msg.append("\r\n");
  msg.append(body);
  return msg;
}

std::string buildMarkdownEmail(std::string_view from, const std::vector<std::string>& to,
                               std::string_view subject, std::string_view body,
                               std::string_view boundary) {
  std::string html = markdownHtml(body);
  std::string msg = mailHeaders(from, to, subject, body.size() + html.size());
  msg.append("Content-Type: multipart/alternative; boundary=\"").append(boundary).append("\"\r\n");
  msg.append("\r\n");
  for (auto [type, text] : {std::pair{"text/plain", body}, {"text/html", std::string_view(html)}}) {
    msg.append("--").append(boundary).append("\r\n");
    msg.append("Content-Type: ").append(type).append("; charset=utf-8\r\n");
    msg.append("Content-Transfer-Encoding: 8bit\r\n\r\n");
    msg.append(text).append("\r\n");
  }
  msg.append("--").append(boundary).append("--\r\n");
  return msg;
}

const KindInfo& emailKindInfo() {
  static const KindInfo kind{
      .name = "email",
      .fields = {{.name = "to", .type = FieldType::kTexts, .required = true},
                 {.name = "format", .default_value = "text", .choices = {"text", "markdown"}}}};
  return kind;
}

base::Result<EmailSender::Mail> EmailSender::mail(std::string_view title, std::string_view content,
                                                  std::string_view config) const {
  auto cfg = decodeConfig(emailKindInfo(), config, "emailConfig");
  if (!cfg) return base::FailWrap("parse email config", cfg.error());
  Mail m;
  m.to = cfg->Texts("to");
  if (m.to.empty()) return base::Fail("email: 'to' list is empty");
  if (cfg->Text("format") == "markdown") {
    m.msg = buildMarkdownEmail(cfg_.from, m.to, title, content, mailBoundary());
  } else {
    m.msg = buildEmail(cfg_.from, m.to, title, content);
  }
  return m;
}

base::Status EmailSender::Send(std::string_view title, std::string_view content,
                               std::string_view config) {
  auto m = mail(title, content, config);
  if (!m) return std::unexpected(m.error());
  return session(m->to, m->msg).status;
}

void EmailSender::Start(std::string title, std::string content, std::string config,
                        AttemptDone done) {
  auto m = mail(title, content, config);
  if (!m) return finishAtOnce(*dispatcher_, std::move(done), m.error());
  Dispatcher::Impl& d = dispatcher_->impl();
  d.Begin();
  std::string key = "smtp://" + smtp::JoinHostPort(cfg_.host, cfg_.port);
  std::vector<std::string> to = std::move(m->to);
  std::string msg = std::move(m->msg);

  // The session outlives this sender: it works on a copy.
  auto job = [&d, self = std::make_shared<const EmailSender>(*this), key, done, to = std::move(to),
              msg = std::move(msg)]() mutable {
    auto session = [&d, self, key, done, to = std::move(to), msg = std::move(msg)]() mutable {
      Attempt a = self->session(to, msg);
      d.limiter.Release(key);
      d.Finish(std::move(done), std::move(a));
    };
    if (!d.smtp.TrySubmit(std::move(session))) {
      d.limiter.Release(key);
      d.Finish(std::move(done), busyAttempt("email"));
    }
  };
  auto cancel = [&d, done]() mutable { d.Finish(std::move(done), cancelledAttempt("email")); };
  if (!d.limiter.Acquire(key, std::move(job), std::move(cancel))) {
    d.Finish(std::move(done), busyAttempt("email"));
  }
}

Attempt EmailSender::session(const std::vector<std::string>& to, std::string_view msg) const {
  std::string addr = smtp::JoinHostPort(cfg_.host, cfg_.port);
  if (cfg_.port == options_.implicit_tls_port) return sendTLS(addr, to, msg);
  return sendSTARTTLS(addr, to, msg);
}

namespace {

Attempt Failed(std::string_view prefix, const base::Error& cause, bool transient,
               std::string response = {}) {
  Attempt a;
  a.status = base::FailWrap(prefix, cause);
  a.transient = transient;
  a.response = std::move(response);
  return a;
}

// The outcome of a conversation that got as far as authAndSend.
Attempt Concluded(base::Status result, const smtp::Client& client) {
  Attempt a;
  a.transient = !result && client.TransientFailure();
  a.status = std::move(result);
  a.response = client.LastReply();
  return a;
}

}  // namespace

Attempt EmailSender::sendTLS(const std::string& addr, const std::vector<std::string>& to,
                             std::string_view msg) const {
  bool transient = false;
  auto conn = smtp::Conn::Dial(cfg_.host, cfg_.port, smtp::Clock::now() + options_.connect_timeout,
                               &transient);
  if (!conn) return Failed("tls dial", conn.error(), transient);
  if (auto st = (*conn)->Handshake(cfg_.host, smtp::Clock::now() + options_.command_timeout); !st) {
    return Failed("tls dial", st.error(), (*conn)->io_failed());
  }
  smtp::Client client(std::move(*conn), cfg_.host, options_.command_timeout);
  if (auto st = client.Greet(); !st) {
    client.Close();
    return Failed("smtp client", st.error(), client.TransientFailure(), client.LastReply());
  }
  auto result = authAndSend(client, to, msg);
  client.Quit();
  return Concluded(std::move(result), client);
}

Attempt EmailSender::sendSTARTTLS(const std::string& addr, const std::vector<std::string>& to,
                                  std::string_view msg) const {
  bool transient = false;
  auto conn = smtp::Conn::Dial(cfg_.host, cfg_.port, smtp::Clock::now() + options_.connect_timeout,
                               &transient);
  if (!conn) return Failed("dial", conn.error(), transient);
  smtp::Client client(std::move(*conn), cfg_.host, options_.command_timeout);
  if (auto st = client.Greet(); !st) {
    client.Close();
    return Failed("smtp client", st.error(), client.TransientFailure(), client.LastReply());
  }
  if (client.Extension("STARTTLS")) {
    if (auto st = client.StartTLS(); !st) {
      client.Quit();
      return Failed("starttls", st.error(), client.TransientFailure(), client.LastReply());
    }
  }
  auto result = authAndSend(client, to, msg);
  client.Quit();
  return Concluded(std::move(result), client);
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

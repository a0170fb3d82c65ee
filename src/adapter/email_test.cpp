// The e-mail sender against a scriptable SMTP server (tests/support/smtp_server.py) on the
// loopback interface, with a certificate authority made for the test and trusted through
// SSL_CERT_FILE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "support/attempt.h"
#include "support/base64.h"
#include "support/smtp_server.h"

namespace adapter {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

testsupport::TestPki* g_pki = nullptr;

// A run of the SMTP server script with the suite's certificates.
struct SmtpServer : testsupport::SmtpServer {
  explicit SmtpServer(std::vector<std::string> flags, bool self_signed = false)
      : testsupport::SmtpServer(*g_pki, std::move(flags), self_signed) {}
};

std::string PlainToken(const std::string& user, const std::string& password) {
  return testsupport::Base64Encode(std::string(1, '\0') + user + std::string(1, '\0') + password);
}

class EmailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_pki = new testsupport::TestPki(); }
  static void TearDownTestSuite() {
    delete g_pki;
    g_pki = nullptr;
  }

  static SMTPSettings Settings(int port, std::string host = "localhost", std::string user = "") {
    return SMTPSettings{std::move(host), port, std::move(user), "secret-pw", "noreply@example.com"};
  }
  // Time-outs short enough for the cases where the server stops answering, long enough for a
  // busy machine everywhere else.
  static EmailOptions Fast(int64_t tls_port = 465, bool impatient = false) {
    EmailOptions o;
    o.connect_timeout = std::chrono::milliseconds(5000);
    o.command_timeout = std::chrono::milliseconds(impatient ? 300 : 5000);
    o.implicit_tls_port = tls_port;
    return o;
  }
};

constexpr const char* kTwo = R"({"to":["a@example.com","b@example.com"]})";

TEST(BuildEmailTest, ExactBytes) {
  EXPECT_EQ(buildEmail("noreply@example.com", {"a@example.com", "b@example.com"}, "ci: deploy",
                       "line one\nline two"),
            "From: noreply@example.com\r\n"
            "To: a@example.com, b@example.com\r\n"
            "Subject: ci: deploy\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "line one\nline two");
  // Non-ASCII titles go in as they are; no header is added for an empty body.
  EXPECT_EQ(buildEmail("f", {"t"}, "构建 ✓", ""),
            "From: f\r\nTo: t\r\nSubject: 构建 ✓\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
}

TEST(BuildEmailTest, LineBreaksInTheSubjectCannotAddHeaders) {
  std::string msg = buildEmail("f", {"t"}, "src: x\r\nBcc: victim@example.com\nX: y", "body");
  EXPECT_THAT(msg, HasSubstr("\r\nSubject: src: x  Bcc: victim@example.com X: y\r\nMIME-Version"));
}

TEST_F(EmailTest, StartTLSConversationWithAuthentication) {
  SmtpServer srv({"--starttls"});
  EmailSender sender(Settings(srv.port(), "localhost", "robot"), Fast());
  auto st = sender.Send("ci: deploy", "line one\nline two\n.\n..x\r\nend", kTwo);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  auto s = srv.Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_THAT(s[0].first, StartsWith("EHLO localhost\r\n")) << "client must wait for the greeting";
  EXPECT_TRUE(s[0].tls);
  EXPECT_THAT(s[0].lines,
              ElementsAre("EHLO localhost", "STARTTLS", "EHLO localhost",
                          "AUTH PLAIN " + PlainToken("robot", "secret-pw"),
                          "MAIL FROM:<noreply@example.com> BODY=8BITMIME",
                          "RCPT TO:<a@example.com>", "RCPT TO:<b@example.com>", "DATA", "QUIT"));
  EXPECT_EQ(s[0].data,
            "From: noreply@example.com\r\n"
            "To: a@example.com, b@example.com\r\n"
            "Subject: ci: deploy\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "line one\r\nline two\r\n..\r\n...x\r\nend\r\n");
}

TEST_F(EmailTest, ImplicitTLSFromTheFirstByte) {
  SmtpServer srv({"--implicit-tls", "--smtputf8"});
  EmailSender sender(Settings(srv.port(), "localhost", "robot"), Fast(srv.port()));
  auto st = sender.Send("t", "body\n", R"({"to":["a@example.com"]})");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  auto s = srv.Sessions();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_FALSE(s[0].first.empty());
  EXPECT_EQ(s[0].first[0], '\x16') << "a TLS handshake record comes first";
  EXPECT_TRUE(s[0].tls);
  EXPECT_THAT(s[0].lines, ElementsAre("EHLO localhost", StartsWith("AUTH PLAIN "),
                                      "MAIL FROM:<noreply@example.com> BODY=8BITMIME SMTPUTF8",
                                      "RCPT TO:<a@example.com>", "DATA", "QUIT"));
  EXPECT_THAT(s[0].data, EndsWith("\r\n\r\nbody\r\n"));
}

TEST_F(EmailTest, PlainConversations) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string host, user;
    std::vector<std::string> want;
  } cases[] = {
      {"no-starttls-no-user",
       {"--no-8bitmime"},
       "localhost",
       "",
       {"EHLO localhost", "MAIL FROM:<noreply@example.com>", "RCPT TO:<a@example.com>", "DATA",
        "QUIT"}},
      {"credentials-to-this-machine",
       {},
       "127.0.0.1",
       "robot",
       {"EHLO localhost", "AUTH PLAIN " + PlainToken("robot", "secret-pw"),
        "MAIL FROM:<noreply@example.com> BODY=8BITMIME", "RCPT TO:<a@example.com>", "DATA",
        "QUIT"}},
      {"helo-fallback",
       {"--ehlo-reply", "502 5.5.2 no EHLO here"},
       "localhost",
       "",
       {"EHLO localhost", "HELO localhost", "MAIL FROM:<noreply@example.com>",
        "RCPT TO:<a@example.com>", "DATA", "QUIT"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer srv(c.flags);
    EmailSender sender(Settings(srv.port(), c.host, c.user), Fast());
    auto st = sender.Send("t", "b", R"({"to":["a@example.com"]})");
    ASSERT_TRUE(st.has_value()) << st.error().message;
    auto s = srv.Sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_FALSE(s[0].tls);
    EXPECT_EQ(s[0].lines, c.want);
  }
}

TEST_F(EmailTest, FailuresNameTheStep) {
  struct Case {
    std::string name{};
    std::vector<std::string> flags{};
    std::string host = "localhost", user{}, config = kTwo;
    bool rogue = false, implicit = false, impatient = false;
    std::string want_error{};  // exact, or a prefix when want_suffix is set
    std::string want_suffix{};
    std::vector<std::string> want_lines{};  // empty: not checked
  } cases[] = {
      {.name = "plain-credentials-to-another-host",
       .flags = {"--bind", "127.0.0.2"},
       .host = "127.0.0.2",
       .user = "robot",
       .want_error = "auth: unencrypted connection",
       .want_lines = {"EHLO localhost", "QUIT"}},
      {.name = "credentials-refused",
       .flags = {"--starttls", "--auth-reply", "535 5.7.8 bad credentials"},
       .user = "robot",
       .want_error = "auth: 535 5.7.8 bad credentials",
       .want_lines = {"EHLO localhost", "STARTTLS", "EHLO localhost",
                      "AUTH PLAIN " + PlainToken("robot", "secret-pw"), "QUIT"}},
      {.name = "second-recipient-refused",
       .flags = {"--refuse-rcpt", "b@example.com"},
       .want_error = "rcpt b@example.com: 550 5.1.1 <b@example.com>: no such user",
       .want_lines = {"EHLO localhost", "MAIL FROM:<noreply@example.com> BODY=8BITMIME",
                      "RCPT TO:<a@example.com>", "RCPT TO:<b@example.com>", "QUIT"}},
      {.name = "rejected-after-data",
       .flags = {"--final-reply", "554 5.0.0 rejected"},
       .want_error = "554 5.0.0 rejected"},
      {.name = "sender-refused",
       .flags = {"--mail-reply", "553 5.1.8 sender refused"},
       .want_error = "mail: 553 5.1.8 sender refused",
       .want_lines = {"EHLO localhost", "MAIL FROM:<noreply@example.com> BODY=8BITMIME", "QUIT"}},
      {.name = "data-refused",
       .flags = {"--data-reply", "451 4.3.0 try later"},
       .want_error = "data: 451 4.3.0 try later"},
      {.name = "greeting-refused",
       .flags = {"--greeting", "554 5.3.2 no service here"},
       .want_error = "smtp client: 554 5.3.2 no service here"},
      {.name = "server-never-answers",
       .flags = {"--silent"},
       .impatient = true,
       .want_error = "smtp client: read tcp 127.0.0.1:",
       .want_suffix = ": i/o timeout"},
      {.name = "server-stops-answering",
       .flags = {"--silent-after", "MAIL"},
       .impatient = true,
       .want_error = "mail: read tcp 127.0.0.1:",
       .want_suffix = ": i/o timeout"},
      {.name = "starttls-refused",
       .flags = {"--starttls", "--starttls-reply", "454 4.7.0 TLS not available"},
       .want_error = "starttls: 454 4.7.0 TLS not available",
       .want_lines = {"EHLO localhost", "STARTTLS", "QUIT"}},
      {.name = "starttls-untrusted-certificate",
       .flags = {"--starttls"},
       .rogue = true,
       .want_error = "starttls: tls: failed to verify certificate: ",
       .want_suffix = "self-signed certificate"},
      {.name = "implicit-tls-untrusted-certificate",
       .flags = {"--implicit-tls"},
       .rogue = true,
       .implicit = true,
       .want_error = "tls dial: tls: failed to verify certificate: ",
       .want_suffix = "self-signed certificate"},
      {.name = "implicit-tls-wrong-name",
       .flags = {"--implicit-tls", "--bind", "127.0.0.2"},
       .host = "127.0.0.2",
       .implicit = true,
       .want_error = "tls dial: tls: failed to verify certificate: IP address mismatch"},
      {.name = "line-break-in-recipient",
       .config = R"({"to":["a@example.com\r\nRCPT TO:<evil@example.com>"]})",
       .want_error =
           "rcpt a@example.com\r\nRCPT TO:<evil@example.com>: smtp: A line must not contain CR "
           "or LF",
       .want_lines = {"EHLO localhost", "MAIL FROM:<noreply@example.com> BODY=8BITMIME", "QUIT"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer srv(c.flags, c.rogue);
    EmailSender sender(Settings(srv.port(), c.host, c.user),
                       Fast(c.implicit ? srv.port() : 465, c.impatient));
    auto st = sender.Send("t", "b", c.config);
    ASSERT_FALSE(st.has_value());
    if (c.want_suffix.empty()) {
      EXPECT_EQ(st.error().message, c.want_error);
    } else {
      EXPECT_THAT(st.error().message, StartsWith(c.want_error));
      EXPECT_THAT(st.error().message, EndsWith(c.want_suffix));
    }
    if (!c.want_lines.empty()) {
      auto s = srv.Sessions();
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].lines, c.want_lines);
    }
  }
}

TEST_F(EmailTest, AttemptsReportTheLastReplyAndWhetherToTryAgain) {
  int closed;
  {
    SmtpServer gone({});
    closed = gone.port();
  }
  Dispatcher dispatcher;
  struct Case {
    std::string name{};
    std::vector<std::string> flags{};
    std::string host = "localhost", user{}, config = kTwo;
    int port = 0;  // 0: the server's
    bool rogue = false, impatient = false;
    std::string want_error{};  // "" for success; a prefix when it ends in "..."
    bool transient = false;
    std::optional<std::string> want_response{};  // nullopt: not checked
  } cases[] = {
      {.name = "delivered", .want_response = "250 2.0.0 queued"},
      {.name = "data-deferred",
       .flags = {"--data-reply", "451 4.3.0 try later"},
       .want_error = "data: 451 4.3.0 try later",
       .transient = true,
       .want_response = "451 4.3.0 try later"},
      {.name = "greeting-deferred",
       .flags = {"--greeting", "421 4.3.2 shutting down"},
       .want_error = "smtp client: 421 4.3.2 shutting down",
       .transient = true,
       .want_response = "421 4.3.2 shutting down"},
      {.name = "authentication-deferred-then-quit",
       .flags = {"--starttls", "--auth-reply", "454 4.7.0 try again"},
       .user = "robot",
       .want_error = "auth: 454 4.7.0 try again",
       .transient = true,
       .want_response = "454 4.7.0 try again"},
      {.name = "rejected-after-data",
       .flags = {"--final-reply", "554 5.0.0 rejected"},
       .want_error = "554 5.0.0 rejected",
       .want_response = "554 5.0.0 rejected"},
      {.name = "recipient-refused",
       .flags = {"--refuse-rcpt", "b@example.com"},
       .want_error = "rcpt b@example.com: 550 5.1.1 <b@example.com>: no such user",
       .want_response = "550 5.1.1 <b@example.com>: no such user"},
      {.name = "server-never-answers",
       .flags = {"--silent"},
       .impatient = true,
       .want_error = "smtp client: read tcp 127.0.0.1:...",
       .transient = true,
       .want_response = ""},
      {.name = "server-stops-answering",
       .flags = {"--silent-after", "RCPT"},
       .impatient = true,
       .want_error = "rcpt a@example.com: read tcp 127.0.0.1:...",
       .transient = true,
       .want_response = "250 2.1.0 ok"},
      {.name = "connection-refused",
       .host = "127.0.0.1",
       .port = closed,
       .want_error = "dial: dial tcp 127.0.0.1:...",
       .transient = true,
       .want_response = ""},
      {.name = "untrusted-certificate",
       .flags = {"--starttls"},
       .rogue = true,
       .want_error = "starttls: tls: failed to verify certificate: ..."},
      {.name = "credentials-in-clear-text",
       .flags = {"--bind", "127.0.0.2"},
       .host = "127.0.0.2",
       .user = "robot",
       .want_error = "auth: unencrypted connection"},
      {.name = "invalid-port",
       .host = "127.0.0.1",
       .port = 70000,
       .want_error = "dial: dial tcp: address 70000: invalid port"},
      {.name = "no-recipients",
       .config = "{}",
       .want_error = "email: 'to' list is empty",
       .want_response = ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer srv(c.flags, c.rogue);
    EmailSender sender(Settings(c.port ? c.port : srv.port(), c.host, c.user),
                       Fast(465, c.impatient), dispatcher);
    auto out = testsupport::StartAndWait(sender, c.config);
    const Attempt& a = out.attempt;
    EXPECT_NE(out.thread, std::this_thread::get_id());
    if (c.want_error.empty()) {
      EXPECT_TRUE(a.status.has_value()) << a.status.error().message;
    } else if (c.want_error.ends_with("...")) {
      ASSERT_FALSE(a.status.has_value());
      EXPECT_THAT(a.status.error().message,
                  StartsWith(c.want_error.substr(0, c.want_error.size() - 3)));
    } else {
      ASSERT_FALSE(a.status.has_value());
      EXPECT_EQ(a.status.error().message, c.want_error);
    }
    EXPECT_EQ(a.transient, c.transient);
    if (c.want_response) {
      EXPECT_EQ(a.response, *c.want_response);
    }
    EXPECT_EQ(a.retry_after, std::nullopt);
  }
}

TEST_F(EmailTest, LineBreakInSenderIsRefusedBeforeMail) {
  SmtpServer srv({});
  SMTPSettings cfg = Settings(srv.port());
  cfg.from = "noreply@example.com>\r\nRCPT TO:<evil@example.com";
  EmailSender sender(cfg, Fast());
  auto st = sender.Send("t", "b", kTwo);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "mail: smtp: A line must not contain CR or LF");
  EXPECT_THAT(srv.Sessions()[0].lines, ElementsAre("EHLO localhost", "QUIT"));
}

TEST_F(EmailTest, ConnectionFailures) {
  int port;
  {
    SmtpServer gone({});
    port = gone.port();
  }
  std::string want_refused =
      "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
  EmailSender plain(Settings(port, "127.0.0.1"), Fast());
  auto a = plain.Send("t", "b", kTwo);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message, "dial: " + want_refused);

  EmailSender tls(Settings(port, "127.0.0.1"), Fast(port));
  auto b = tls.Send("t", "b", kTwo);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "tls dial: " + want_refused);

  EmailSender bad_port(Settings(70000, "127.0.0.1"), Fast());
  auto c = bad_port.Send("t", "b", kTwo);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "dial: dial tcp: address 70000: invalid port");
}

TEST_F(EmailTest, ConfigurationErrorsOpenNoConnection) {
  // Port 1 on the loopback interface has no listener: a connection attempt would show as
  // "dial: ..." instead of the expected error.
  EmailSender sender(Settings(1, "127.0.0.1"), Fast());
  struct Case {
    std::string config, want;
  } cases[] = {
      {R"({"to":[]})", "email: 'to' list is empty"},
      {"{}", "email: 'to' list is empty"},
      {"null", "email: 'to' list is empty"},
      {R"({"to":null})", "email: 'to' list is empty"},
      {"", "parse email config: unexpected end of JSON input"},
      {R"({"to":"a@example.com"})",
       "parse email config: json: cannot unmarshal string into Go struct field emailConfig.to of "
       "type []string"},
      {R"({"to":["a@example.com",7]})",
       "parse email config: json: cannot unmarshal number into Go struct field emailConfig.to of "
       "type string"},
      {R"(["a@example.com"])",
       "parse email config: json: cannot unmarshal array into Go value of type "
       "adapter.emailConfig"},
  };
  for (auto& c : cases) {
    auto st = sender.Send("t", "b", c.config);
    ASSERT_FALSE(st.has_value()) << c.config;
    EXPECT_EQ(st.error().message, c.want) << c.config;
  }
}

}  // namespace
}  // namespace adapter

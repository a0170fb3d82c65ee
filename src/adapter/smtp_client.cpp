// The client side of an SMTP conversation.
#include "adapter/smtp_client.h"

#include <openssl/evp.h>

#include <cctype>

namespace adapter::smtp {
namespace {

// Drives one SMTP session over a Conn. Each command goes through Cmd, which writes the line and
// hands the same deadline to ReadResponse; that joins a multi-line answer and turns an unexpected
// code into an error whose text starts with the three-digit code. Hello runs EHLO once, falling
// back to HELO, and fills the extension map that Extension and Mail read; StartTLS runs EHLO again
// so the map describes the encrypted session. A message body is sent as Data, then WriteData calls
// that share dot_state_ across chunks, then CloseData. Every answer updates last_code_ and
// last_reply_, which Quit keeps across its own QUIT. kMaxAnswer caps a joined answer at 1 MiB.
constexpr size_t kMaxAnswer = 1 << 20;
constexpr const char* kClosed = "smtp: connection closed";

// A CR or LF inside an address would end the command line early and start another one, so such
// values are refused before anything is written.
base::Status ValidateLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail("smtp: A line must not contain CR or LF");
  }
  return {};
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The output is sized 4 * ceil(n / 3); for example, a 5-byte token gives 4 * ((5 + 2) / 3) = 8
// characters, and the string is then cut to the length EVP_EncodeBlock reports.
std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Left-pads with zeros; for example, 7 becomes "007" and 250 stays "250".
std::string Pad3(int code) {
  std::string s = std::to_string(code);
  while (s.size() < 3) s.insert(0, "0");
  return s;
}

base::Error AnswerError(int code, const std::string& message) {
  return base::Error{Pad3(code) + " " + message};
}

struct CodeLine {
  int code = 0;
  bool continued = false;
  std::string message;
};

// Parses "ddd text" / "ddd-text"; nullopt for a line that does not have that shape.
std::optional<CodeLine> ParseCodeLine(const std::string& line, std::string* problem) {
  // Needs three digits plus a space or hyphen separator, so a bare "250" with nothing after the
  // code counts as short. A first digit of 0 is refused, which keeps codes between 100 and 999.
  if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) {
    *problem = "short response: " + line;
    return std::nullopt;
  }
  if (!std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) ||
      !std::isdigit(static_cast<unsigned char>(line[2])) || line[0] == '0') {
    *problem = "invalid response code: " + line;
    return std::nullopt;
  }
  CodeLine c;
  // For example, "354-go on" gives code 354, continued true and message "go on".
  c.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  c.continued = line[3] == '-';
  c.message = line.substr(4);
  return c;
}

// expect: 0 any code, 1-9 the first digit, 10-99 the first two digits, else the exact code.
bool CodeMatches(int code, int expect) {
  // For example, expect 2 accepts 200 to 299, expect 25 accepts 250 to 259 (so Rcpt takes both 250
  // and 251), and expect 250 accepts only 250.
  if (expect <= 0) return true;
  if (expect < 10) return code / 100 == expect;
  if (expect < 100) return code / 10 == expect;
  return code == expect;
}

}  // namespace

Client::Client(std::unique_ptr<Conn> conn, std::string server_name,
               std::chrono::milliseconds command_timeout)
    : conn_(std::move(conn)), server_name_(std::move(server_name)), timeout_(command_timeout) {}

base::Result<Client::Reply> Client::ReadResponse(int expect, Deadline deadline) {
  auto first = conn_->ReadLine(deadline);
  if (!first) return std::unexpected(first.error());
  std::string problem;
  auto head = ParseCodeLine(*first, &problem);
  if (!head) return base::Fail(problem);
  Reply r{head->code, head->message};
  // The code comes from the first line only. last_reply_ is overwritten by each line that follows,
  // so it ends up holding the final line of the answer.
  last_code_ = r.code;
  last_reply_ = *first;
  bool continued = head->continued;
  while (continued) {
    auto line = conn_->ReadLine(deadline);
    if (!line) return std::unexpected(line.error());
    last_reply_ = *line;
    auto next = ParseCodeLine(*line, &problem);
    // A continuation line that does not parse, or that carries another code, is appended whole and
    // keeps the loop reading. Only a line with the same code and a space separator ends the
    // answer.
    if (!next || next->code != r.code) {
      r.message += "\n" + *line;
      continued = true;
    } else {
      r.message += "\n" + next->message;
      continued = next->continued;
    }
    // The size is checked on each added line, so a server that sends continuation lines forever is
    // stopped at kMaxAnswer.
    if (r.message.size() > kMaxAnswer) return base::Fail("smtp: answer too long");
  }
  // The code is compared only after the whole answer has been read, so the next command does not
  // meet leftover lines from this one.
  if (!CodeMatches(r.code, expect)) return std::unexpected(AnswerError(r.code, r.message));
  return r;
}

base::Result<Client::Reply> Client::Cmd(int expect, std::string line) {
  if (!conn_) return base::Fail(kClosed);
  // A single deadline covers both the write and the read of the reply, so a slow write leaves less
  // time for the answer.
  Deadline deadline = NextDeadline();
  line += "\r\n";
  if (auto st = conn_->Write(line, deadline); !st) return std::unexpected(st.error());
  return ReadResponse(expect, deadline);
}

base::Status Client::Greet() {
  if (!conn_) return base::Fail(kClosed);
  auto r = ReadResponse(220, NextDeadline());
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Status Client::Ehlo() {
  auto r = Cmd(250, "EHLO localhost");
  if (!r) return std::unexpected(r.error());
  // The map is cleared only after EHLO succeeds; on failure Hello clears it itself.
  ext_.clear();
  // The first line greets; each further line names an extension and its parameters.
  size_t pos = r->message.find('\n');
  // For example, the message "mx greets\nSIZE 1000\n8bitmime" yields {"SIZE": "1000", "8BITMIME":
  // ""}. Keys are upper-cased, while parameters are kept exactly as sent.
  while (pos != std::string::npos) {
    size_t start = pos + 1;
    pos = r->message.find('\n', start);
    std::string line = r->message.substr(start, pos == std::string::npos ? pos : pos - start);
    size_t sp = line.find(' ');
    std::string key = Upper(line.substr(0, sp));
    ext_[key] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  has_ext_ = true;
  return {};
}

base::Status Client::Hello() {
  // did_hello_ is set before trying, so a failed EHLO and HELO pair is never retried. The HELO
  // error is stored in hello_error_ and returned on every later call. When EHLO fails but HELO
  // succeeds, there is no error and has_ext_ stays false.
  if (!did_hello_) {
    did_hello_ = true;
    if (!Ehlo()) {
      has_ext_ = false;
      ext_.clear();
      auto r = Cmd(250, "HELO localhost");
      if (!r) hello_error_ = r.error();
    }
  }
  if (hello_error_) return std::unexpected(*hello_error_);
  return {};
}

bool Client::Extension(std::string_view name) {
  // Calls Hello, so asking about an extension can start the EHLO exchange.
  if (!Hello() || !has_ext_) return false;
  return ext_.contains(Upper(name));
}

base::Status Client::StartTLS() {
  if (auto st = Hello(); !st) return st;
  if (auto r = Cmd(220, "STARTTLS"); !r) return std::unexpected(r.error());
  if (auto st = conn_->Handshake(server_name_, NextDeadline()); !st) return st;
  // Calls Ehlo directly, because Hello would return the remembered outcome from before TLS without
  // asking the server again.
  return Ehlo();
}

base::Status Client::AuthPlain(std::string_view user, std::string_view password,
                               std::string_view host) {
  if (auto st = Hello(); !st) return st;
  // Credentials go out only under TLS or to this machine, and only to the server we were
  // configured for.
  const bool local =
      server_name_ == "localhost" || server_name_ == "127.0.0.1" || server_name_ == "::1";
  std::optional<base::Error> refusal;
  if (!tls() && !local) {
    refusal = base::Error{"unencrypted connection"};
  } else if (server_name_ != host) {
    refusal = base::Error{"wrong host name"};
  }
  if (refusal) {
    Quit();
    return std::unexpected(*refusal);
  }
  // The token is an empty authorization identity, NUL, the user, NUL, then the password.
  std::string token;
  token.push_back('\0');
  token.append(user).push_back('\0');
  token.append(password);
  // Expect 0 lets every code come back as a Reply, so the 235, 334 and other cases can be sorted
  // out below.
  auto r = Cmd(0, "AUTH PLAIN " + Base64(token));
  if (!r) {
    Quit();
    return std::unexpected(r.error());
  }
  if (r->code == 235) return {};
  base::Error e = r->code == 334 ? base::Error{"unexpected server challenge"}
                                 : AnswerError(r->code, r->message);
  // A 334 means the server is waiting for more input. A "*" line cancels the exchange, and the
  // outcome of that cancel is ignored because the call fails anyway.
  if (r->code == 334) (void)Cmd(501, "*");  // cancel the exchange the server started
  Quit();
  return std::unexpected(e);
}

base::Status Client::Mail(std::string_view from) {
  // The address is checked before Hello, so a bad address fails without any network traffic.
  if (auto st = ValidateLine(from); !st) return st;
  if (auto st = Hello(); !st) return st;
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  // After a HELO fallback no extensions are known, so no parameters are added.
  if (has_ext_) {
    if (ext_.contains("8BITMIME")) line += " BODY=8BITMIME";
    if (ext_.contains("SMTPUTF8")) line += " SMTPUTF8";
  }
  if (auto r = Cmd(250, std::move(line)); !r) return std::unexpected(r.error());
  return {};
}

base::Status Client::Rcpt(std::string_view to) {
  if (auto st = ValidateLine(to); !st) return st;
  if (auto r = Cmd(25, "RCPT TO:<" + std::string(to) + ">"); !r) return std::unexpected(r.error());
  return {};
}

base::Status Client::Data() {
  if (auto r = Cmd(354, "DATA"); !r) return std::unexpected(r.error());
  // Resets to kBegin, so the body's first byte counts as the start of a line.
  dot_state_ = 0;
  return {};
}

namespace {
// kBegin is 0, which matches both the initial value of dot_state_ and the reset in Data.
enum DotState { kBegin = 0, kBeginLine, kData, kCR };
}

// The state persists across calls, so a body sent as "a\n" followed by ".b" still has its dot
// doubled. For example, "x\n.\n" goes out as "x\r\n..\r\n". An existing CR LF passes through
// unchanged, because the state after CR is kCR and no extra CR is added before the LF.
base::Status Client::WriteData(std::string_view msg) {
  if (!conn_) return base::Fail(kClosed);
  std::string out;
  // Reserves a rough margin for the extra CRs and dots this loop may add.
  out.reserve(msg.size() + msg.size() / 16 + 8);
  for (char c : msg) {
    switch (dot_state_) {
      case kBegin:
      case kBeginLine:
        dot_state_ = kData;
        if (c == '.') out.push_back('.');  // a leading dot is doubled
        [[fallthrough]];
      case kData:
        if (c == '\r') dot_state_ = kCR;
        if (c == '\n') {
          out.push_back('\r');  // bare LF goes out as CR LF
          dot_state_ = kBeginLine;
        }
        break;
      case kCR:
        dot_state_ = c == '\n' ? kBeginLine : kData;
        break;
    }
    out.push_back(c);
  }
  return conn_->Write(out, NextDeadline());
}

base::Status Client::CloseData() {
  if (!conn_) return base::Fail(kClosed);
  std::string end;
  // The terminator depends on where the body stopped. After a complete line it is only ".\r\n".
  // After a trailing CR it is "\n.\r\n", which completes that CR LF. Otherwise, including an empty
  // body left at kBegin, it is "\r\n.\r\n". For example, the body "abc" is followed by
  // "\r\n.\r\n".
  switch (dot_state_) {
    case kBeginLine:
      end = ".\r\n";
      break;
    case kCR:
      end = "\n.\r\n";
      break;
    default:
      end = "\r\n.\r\n";
      break;
  }
  Deadline deadline = NextDeadline();
  if (auto st = conn_->Write(end, deadline); !st) return st;
  if (auto r = ReadResponse(250, deadline); !r) return std::unexpected(r.error());
  return {};
}

void Client::Quit() {
  if (!conn_) return;
  // What QUIT meets says nothing about the delivery.
  std::string reply = last_reply_;
  // The last answer and the network-failure flag are saved before QUIT and restored after Close.
  // This way LastReply and TransientFailure still describe the delivery, not the QUIT.
  int code = last_code_;
  bool failed = io_failed_ || conn_->io_failed();
  if (!conn_->broken()) (void)Cmd(221, "QUIT");
  Close();
  last_reply_ = std::move(reply);
  last_code_ = code;
  io_failed_ = failed;
}

void Client::Close() {
  // Copies the connection's failure flag into the client before dropping the connection, so
  // TransientFailure keeps seeing it after close.
  if (conn_) io_failed_ = io_failed_ || conn_->io_failed();
  conn_.reset();
}

bool Client::TransientFailure() const {
  // For example, a last code of 451 counts as transient, while 554 counts only if the network had
  // also failed.
  return io_failed_ || (conn_ && conn_->io_failed()) || last_code_ / 100 == 4;
}

}  // namespace adapter::smtp

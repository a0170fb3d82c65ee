// Slack incoming webhook: mrkdwn text, or a header and a section block. The webhook answers
// the plain text "ok".
#include "adapter/internal.h"
#include "base/utf8_text.h"

namespace adapter {

std::string escapeEntities(std::string_view s, std::string_view which) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (which.find(c) == std::string_view::npos) {
      out += c;
    } else {
      out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
    }
  }
  return out;
}

std::string escapeAmpLtGt(std::string_view s) { return escapeEntities(s, "&<>"); }

namespace {

base::Result<Outgoing> Build(const ChannelConfig& cfg, const Message& m) {
  json::Writer w;
  w.BeginObject();
  std::string title = escapeAmpLtGt(m.title);
  if (cfg.Text("format") == "blocks") {
    w.Key("text").String(title).Key("blocks").BeginArray();
    // A header holds at most 150 characters of plain text, a section 3000 of mrkdwn.
    w.BeginObject().Key("type").String("header").Key("text").BeginObject();
    w.Key("type").String("plain_text").Key("text").String(cutText(m.title, 150, true));
    w.EndObject().EndObject();
    w.BeginObject().Key("type").String("section").Key("text").BeginObject();
    w.Key("type").String("mrkdwn").Key("text").String(
        cutText(escapeAmpLtGt(m.content), 3000, true));
    w.EndObject().EndObject().EndArray();
  } else {
    std::string head = "*" + title + "*\n";
    w.Key("text").String(head + m.Fit(escapeAmpLtGt(m.content), head.size()));
  }
  w.EndObject();
  return Outgoing{.url = cfg.Text("webhook_url"), .body = w.Take()};
}

// The webhook answers the text "ok"; any other text of a success names the problem.
std::optional<Refusal> Answer(long status, std::string_view body) {
  if (status >= 300 || body == "ok") return std::nullopt;
  Refusal r;
  r.reason = base::CutUTF8(body, 200);
  return r;
}

}  // namespace

const Kind& slackKind() {
  static const Kind kind{
      .info =
          {.name = "slack",
           .fields =
               {{.name = "webhook_url", .type = FieldType::kURL, .required = true, .secret = true},
                {.name = "format", .default_value = "text", .choices = {"text", "blocks"}}},
           .size_limit = 40000,
           .limit_in_chars = true,
           .rate_per_minute = 60},
      .record = "slackConfig",
      .build = Build,
      .answer = Answer};
  return kind;
}

}  // namespace adapter

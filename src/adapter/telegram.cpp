// Telegram bot: sendMessage to one chat. With a parse mode the title goes in bold and every
// character of the title and the content that the mode would read as markup is escaped, so
// the text arrives as it was written. The Bot API answers {"ok":true,...}.
#include "adapter/internal.h"

namespace adapter {

std::string telegramText(std::string_view mode, std::string_view title, std::string_view content) {
  auto escape = [&](std::string_view s) {
    if (mode == "HTML") return escapeAmpLtGt(s);
    std::string out;
    for (char c : s) {
      if (std::string_view("_*[]()~`>#+-=|{}.!\\").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  };
  if (mode == "HTML") return "<b>" + escape(title) + "</b>\n" + escape(content);
  if (mode == "MarkdownV2") return "*" + escape(title) + "*\n" + escape(content);
  return std::string(title) + "\n" + std::string(content);
}

namespace {

base::Result<Outgoing> Build(const ChannelConfig& cfg, const Message& m) {
  std::string mode = cfg.Text("parse_mode");
  // The limit counts the text after markup is read: cut before escaping.
  std::string content = m.Fit(m.content, m.title.size() + 1);
  json::Writer w;
  w.BeginObject().Key("chat_id").String(cfg.Text("chat_id"));
  w.Key("text").String(telegramText(mode, m.title, content));
  if (!mode.empty()) w.Key("parse_mode").String(mode);
  if (cfg.Get("disable_notification")) {
    w.Key("disable_notification").Bool(cfg.Bool("disable_notification"));
  }
  w.EndObject();
  std::string url = cfg.Text("api_url");
  while (url.ends_with('/')) url.pop_back();
  return Outgoing{.url = url + "/bot" + cfg.Text("bot_token") + "/sendMessage", .body = w.Take()};
}

// {"ok":true,"result":...}; a refusal is {"ok":false,"error_code":N,"description":"..."}.
std::optional<Refusal> Answer(long status, std::string_view body) {
  if (status >= 300) return std::nullopt;
  auto o = answerObject(body);
  const json::Value* ok = o ? o->object().Find("ok") : nullptr;
  if (!ok || !ok->is_bool() || ok->boolean()) return std::nullopt;
  if (auto r = codeMemberRefusal(status, body, "error_code", 0, "description", {})) return r;
  Refusal r;
  r.reason = "ok is false";
  return r;
}

}  // namespace

const Kind& telegramKind() {
  static const Kind kind{
      .info = {.name = "telegram",
               .fields = {{.name = "bot_token", .required = true, .secret = true},
                          {.name = "chat_id", .required = true},
                          {.name = "parse_mode", .choices = {"MarkdownV2", "HTML"}},
                          {.name = "disable_notification",
                           .type = FieldType::kBool,
                           .default_value = "false"},
                          {.name = "api_url",
                           .type = FieldType::kURL,
                           .default_value = "https://api.telegram.org"}},
               .size_limit = 4096,
               .limit_in_chars = true,
               .rate_per_minute = 20},
      .record = "telegramConfig",
      .build = Build,
      .answer = Answer};
  return kind;
}

}  // namespace adapter

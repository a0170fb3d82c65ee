// What the platforms' answers say beyond their status.
#include <cctype>
#include <cmath>

#include "adapter/internal.h"
#include "base/utf8_text.h"
#include "json/json.h"

namespace adapter {
namespace {

constexpr size_t kMaxRefusalMessage = 200;

// The platform's words without any address in them (an answer may echo a link, and an
// address may carry a token): cut where the first one starts, trailing separators dropped.
std::string WithoutAddress(std::string_view msg) {
  size_t at = std::string_view::npos;
  for (std::string_view scheme : {"http://", "https://"}) {
    for (size_t i = 0; i + scheme.size() <= msg.size(); ++i) {
      bool match = true;
      for (size_t k = 0; k < scheme.size() && match; ++k) {
        match = std::tolower(static_cast<unsigned char>(msg[i + k])) == scheme[k];
      }
      if (match) {
        at = std::min(at, i);
        break;
      }
    }
  }
  msg = msg.substr(0, at);
  while (!msg.empty() &&
         std::string_view(" \t\r\n,;:([<{\"'").find(msg.back()) != std::string_view::npos) {
    msg.remove_suffix(1);
  }
  return std::string(msg);
}

// DingTalk blocks a robot for ten minutes once it went over 20 messages a minute.
constexpr RateCode kDingTalkRateCodes[] = {{130101, std::chrono::minutes(10)}};
// WeCom counts 20 messages a minute per robot.
constexpr RateCode kWeComRateCodes[] = {{45009, std::chrono::minutes(1)}};

}  // namespace

std::optional<Refusal> codeMemberRefusal(long status, std::string_view body,
                                         std::string_view code_key, int64_t ok_code,
                                         std::string_view message_key,
                                         std::span<const RateCode> rate_codes) {
  // A status that fails already says so; the body of a success decides only when it speaks.
  if (status >= 300 || body.empty()) return std::nullopt;
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* code = doc->object().Find(code_key);
  if (code == nullptr || code->kind() != json::Value::Kind::Number) return std::nullopt;
  const double n = code->number();
  if (n != std::trunc(n) || std::fabs(n) > 9.0e15) return std::nullopt;
  Refusal r;
  r.code = static_cast<int64_t>(n);
  if (r.code == ok_code) return std::nullopt;
  if (const json::Value* msg = doc->object().Find(message_key);
      msg != nullptr && msg->kind() == json::Value::Kind::String) {
    r.message = WithoutAddress(base::CutUTF8(msg->string(), kMaxRefusalMessage));
  }
  for (const RateCode& rc : rate_codes) {
    if (rc.code == r.code) r.window = rc.window;
  }
  return r;
}

std::optional<Refusal> dingtalkAnswer(long status, std::string_view body) {
  return codeMemberRefusal(status, body, "errcode", 0, "errmsg", kDingTalkRateCodes);
}

std::optional<Refusal> wecomAnswer(long status, std::string_view body) {
  return codeMemberRefusal(status, body, "errcode", 0, "errmsg", kWeComRateCodes);
}

std::optional<Refusal> barkAnswer(long status, std::string_view body) {
  return codeMemberRefusal(status, body, "code", 200, "message", {});
}

}  // namespace adapter

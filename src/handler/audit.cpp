// Audit rows: the acting key and the masked records.
#include "handler/audit.h"

#include <algorithm>
#include <cctype>

#include "handler/handler.h"

namespace handler {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

bool secretName(std::string_view key) {
  const std::string k = lower(key);
  for (std::string_view word : {"secret", "token", "password", "key"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

bool urlName(std::string_view key) {
  const std::string k = lower(key);
  return k.ends_with("url") || k.ends_with("webhook");
}

// "https://host:port/path?q" -> "https://host:port/********".
std::string maskURL(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::string(kMasked);
  size_t path = url.find_first_of("/?#", scheme + 3);
  if (path == std::string::npos) return url;
  return url.substr(0, path) + "/" + std::string(kMasked);
}

// Masks in place, breadth first (no recursion on the machine stack).
void maskValue(json::Value& root) {
  std::vector<json::Value*> work{&root};
  while (!work.empty()) {
    json::Value* v = work.back();
    work.pop_back();
    if (v->is_array()) {
      for (json::Value& e : v->array()) work.push_back(&e);
      continue;
    }
    if (!v->is_object()) continue;
    json::Object& o = v->object();
    std::vector<std::pair<std::string, json::Value>> replaced;
    for (const auto& [k, member] : o) {
      if (secretName(k) && !member.is_null()) {
        replaced.emplace_back(k, json::Value(std::string(kMasked)));
      } else if (urlName(k) && member.is_string()) {
        replaced.emplace_back(k, json::Value(maskURL(member.string())));
      }
    }
    for (auto& [k, nv] : replaced) o.Set(k, std::move(nv));
    for (const auto& entry : o) {
      json::Value* member = o.Find(entry.first);
      if (member->is_array() || member->is_object()) work.push_back(member);
    }
  }
}

template <class T>
std::optional<std::string> encoded(const T& v) {
  auto body = model::ToJSON(v);
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace

store::Audit auditOf(const http::Context& c, std::string_view action, std::string_view objectType,
                     int64_t objectID) {
  store::Audit a;
  auto who = c.Get<AdminIdentity>(kAdminIdentityKey);
  a.KeyName = who ? who->name : std::string(kConfigKeyName);
  a.Action = action;
  a.ObjectType = objectType;
  a.ObjectID = objectID;
  return a;
}

std::optional<std::string> auditJSON(const model::Source& v) {
  model::Source masked = v;
  if (!masked.APIKey.empty()) masked.APIKey = kMasked;
  return encoded(masked);
}

std::optional<std::string> auditJSON(const model::Template& v) { return encoded(v); }

std::optional<std::string> auditJSON(model::Channel v) {
  if (v.Config) {
    auto parsed = json::Parse(*v.Config);
    if (!parsed) {
      v.Config = "\"" + std::string(kMasked) + "\"";
    } else {
      maskValue(*parsed);
      json::Writer w;
      w.Value(*parsed);
      v.Config = w.Take();
    }
  }
  return encoded(v);
}

std::optional<std::string> auditJSON(const model::Rule& v) { return encoded(v); }

std::optional<std::string> auditJSON(model::AdminKey v) {
  if (!v.Key.empty()) v.Key = kMasked;
  return encoded(v);
}

std::optional<std::string> auditJSON(const model::RuleChannel& v) { return encoded(v); }

std::optional<std::string> auditJSON(const model::Silence& v) { return encoded(v); }

}  // namespace handler

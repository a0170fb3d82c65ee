// The table of channel kinds and the check of a channel's configuration against it.
#include <cmath>

#include "adapter/internal.h"

namespace adapter {
namespace {

const std::vector<const Kind*>& WebhookKinds() {
  static const std::vector<const Kind*> kinds = {
      &dingtalkKind(), &wecomKind(),   &barkKind(),     &webhookKind(), &feishuKind(), &slackKind(),
      &teamsKind(),    &discordKind(), &telegramKind(), &ntfyKind(),    &gotifyKind()};
  return kinds;
}

std::string Field(const FieldSpec& f, std::string_view problem) {
  return "config." + std::string(f.name) + ": " + std::string(problem);
}

bool IsURL(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The problem of one given (non-null) field, or empty.
std::string CheckField(const FieldSpec& f, const json::Value& v) {
  switch (f.type) {
    case FieldType::kText:
    case FieldType::kURL: {
      if (!v.is_string()) return Field(f, "must be a string");
      const std::string& s = v.string();
      if (s.empty()) return f.required ? Field(f, "required") : "";
      if (f.type == FieldType::kURL && !IsURL(s)) return Field(f, "must be an http or https URL");
      if (!f.choices.empty() &&
          std::find(f.choices.begin(), f.choices.end(), s) == f.choices.end()) {
        std::string list;
        for (std::string_view c : f.choices) list.append(list.empty() ? "" : ", ").append(c);
        return Field(f, "must be one of " + list);
      }
      return "";
    }
    case FieldType::kBool:
      return v.is_bool() ? "" : Field(f, "must be true or false");
    case FieldType::kInt:
      return v.is_number() && std::trunc(v.number()) == v.number() ? ""
                                                                   : Field(f, "must be an integer");
    case FieldType::kTexts:
      if (!v.is_array()) return Field(f, "must be a list of strings");
      for (const json::Value& item : v.array()) {
        if (!item.is_string()) return Field(f, "must be a list of strings");
      }
      return v.array().empty() && f.required ? Field(f, "required") : "";
    case FieldType::kHeaders:
      if (!v.is_object()) return Field(f, "must be an object of strings");
      for (const auto& [name, value] : v.object()) {
        if (!value.is_string()) return Field(f, "must be an object of strings");
        if (name.empty() || HasLineBreak(name) || name.find(':') != std::string::npos ||
            HasLineBreak(value.string())) {
          return Field(f, "holds a header name or value that cannot be sent");
        }
      }
      return "";
    case FieldType::kButtons:
      if (!v.is_array()) return Field(f, "must be a list of buttons with title and url");
      for (const json::Value& item : v.array()) {
        const json::Value* title =
            item.is_object() ? json::FindMember(item.object(), "title") : nullptr;
        const json::Value* url =
            item.is_object() ? json::FindMember(item.object(), "url") : nullptr;
        if (!title || !title->is_string() || title->string().empty() || !url || !url->is_string() ||
            !IsURL(url->string())) {
          return Field(f, "must be a list of buttons with title and url");
        }
      }
      return v.array().empty() && f.required ? Field(f, "required") : "";
  }
  return "";
}

}  // namespace

std::string_view FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::kText:
      return "text";
    case FieldType::kURL:
      return "url";
    case FieldType::kTexts:
      return "texts";
    case FieldType::kBool:
      return "bool";
    case FieldType::kInt:
      return "int";
    case FieldType::kHeaders:
      return "headers";
    case FieldType::kButtons:
      return "buttons";
  }
  return "text";
}

const std::vector<const KindInfo*>& Kinds() {
  static const std::vector<const KindInfo*> kinds = [] {
    std::vector<const KindInfo*> all;
    for (const Kind* k : WebhookKinds()) all.push_back(&k->info);
    all.insert(all.begin() + 3, &emailKindInfo());  // the four first kinds stay together
    return all;
  }();
  return kinds;
}

const KindInfo* FindKind(std::string_view name) {
  for (const KindInfo* k : Kinds()) {
    if (k->name == name) return k;
  }
  return nullptr;
}

const Kind* findWebhookKind(std::string_view name) {
  for (const Kind* k : WebhookKinds()) {
    if (k->info.name == name) return k;
  }
  return nullptr;
}

base::Status CheckConfig(std::string_view type, std::string_view config) {
  const KindInfo* kind = FindKind(type);
  if (kind == nullptr) return base::Fail("type: unknown channel type: " + std::string(type));
  auto parsed = json::Parse(config);
  if (!parsed) return base::FailWrap("config", parsed.error());
  if (!parsed->is_object()) return base::Fail("config: must be an object");
  for (const FieldSpec& f : kind->fields) {
    const json::Value* v = json::FindMember(parsed->object(), f.name);
    if (!v || v->is_null()) {
      if (f.required) return base::Fail(Field(f, "required"));
      continue;
    }
    if (std::string problem = CheckField(f, *v); !problem.empty()) return base::Fail(problem);
  }
  return {};
}

std::optional<json::Value> answerObject(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

}  // namespace adapter

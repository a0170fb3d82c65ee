// JSON forms of the records.
#include "model/model.h"

namespace model {

namespace {

void Time(json::Writer& w, std::string_view key, const base::Time& t) {
  w.Key(key).String(base::FormatRFC3339(t));
}

// Embeds stored raw JSON; text that is not JSON fails the whole record.
base::Status Raw(json::Writer& w, std::string_view raw) {
  auto compact = json::Compact(raw);
  if (!compact) return std::unexpected(compact.error());
  w.RawCompacted(*compact);
  return {};
}

// A nullable text in its two-member form.
void NullString(json::Writer& w, std::string_view key, const std::optional<std::string>& s) {
  w.Key(key).BeginObject();
  w.Key("String").String(s ? *s : std::string_view());
  w.Key("Valid").Bool(s.has_value());
  w.EndObject();
}

}  // namespace

base::Status WriteJSON(json::Writer& w, const Source& v) {
  w.BeginObject();
  w.Key("id").Int(v.ID);
  w.Key("name").String(v.Name);
  if (!v.APIKey.empty()) w.Key("api_key").String(v.APIKey);
  w.Key("parse_mode").String(v.ParseMode);
  if (!v.ParsePattern.empty()) w.Key("parse_pattern").String(v.ParsePattern);
  w.Key("status").Int(v.Status);
  Time(w, "created_at", v.CreatedAt);
  Time(w, "updated_at", v.UpdatedAt);
  w.EndObject();
  return {};
}

base::Status WriteJSON(json::Writer& w, const Template& v) {
  w.BeginObject();
  w.Key("id").Int(v.ID);
  w.Key("name").String(v.Name);
  w.Key("content").String(v.Content);
  Time(w, "created_at", v.CreatedAt);
  Time(w, "updated_at", v.UpdatedAt);
  w.EndObject();
  return {};
}

base::Status WriteJSON(json::Writer& w, const Channel& v) {
  w.BeginObject();
  w.Key("id").Int(v.ID);
  w.Key("name").String(v.Name);
  w.Key("type").String(v.Type);
  w.Key("config");
  if (v.Config) {
    if (auto st = Raw(w, *v.Config); !st) return st;
  } else {
    w.Null();
  }
  w.Key("status").Int(v.Status);
  Time(w, "created_at", v.CreatedAt);
  Time(w, "updated_at", v.UpdatedAt);
  w.EndObject();
  return {};
}

base::Status WriteJSON(json::Writer& w, const Rule& v) {
  w.BeginObject();
  w.Key("id").Int(v.ID);
  w.Key("source_id").Int(v.SourceID);
  w.Key("event").String(v.Event);
  w.Key("template_id").Int(v.TemplateID);
  if (v.Conditions) {
    w.Key("conditions");
    if (auto st = Raw(w, *v.Conditions); !st) return st;
  }
  w.Key("enabled").Int(v.Enabled);
  Time(w, "created_at", v.CreatedAt);
  Time(w, "updated_at", v.UpdatedAt);
  w.EndObject();
  return {};
}

base::Status WriteJSON(json::Writer& w, const RuleChannel& v) {
  w.BeginObject();
  w.Key("id").Int(v.ID);
  w.Key("rule_id").Int(v.RuleID);
  w.Key("channel_id").Int(v.ChannelID);
  w.Key("enabled").Int(v.Enabled);
  w.EndObject();
  return {};
}

base::Status WriteJSON(json::Writer& w, const MessageLog& v) {
  w.BeginObject();
  w.Key("id").Int(v.ID);
  w.Key("rule_id").Int(v.RuleID);
  w.Key("channel_id").Int(v.ChannelID);
  w.Key("source").String(v.Source);
  w.Key("event").String(v.Event);
  w.Key("payload");
  if (auto st = Raw(w, v.Payload); !st) return st;
  w.Key("content").String(v.Content);
  w.Key("status").String(v.Status);
  w.Key("retry_count").Int(v.RetryCount);
  NullString(w, "response", v.Response);
  NullString(w, "error_msg", v.ErrorMsg);
  Time(w, "created_at", v.CreatedAt);
  w.EndObject();
  return {};
}

base::Status WriteJSON(json::Writer& w, const Condition& v) {
  w.BeginObject();
  w.Key("field").String(v.Field);
  w.Key("op").String(v.Op);
  if (!v.Value.empty()) w.Key("value").String(v.Value);
  w.EndObject();
  return {};
}

}  // namespace model

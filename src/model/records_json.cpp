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

// A record's conditions, left out when it has none.
base::Status Conditions(json::Writer& w, const std::optional<std::string>& raw) {
  if (!raw) return {};
  w.Key("conditions");
  return Raw(w, *raw);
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
  if (auto st = Conditions(w, v.Conditions); !st) return st;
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
  // Only a resent row carries the member, so every other row reads as it always did.
  if (v.ResentFrom) w.Key("resent_from").Int(*v.ResentFrom);
  w.EndObject();
  return {};
}

base::Status WriteJSON(json::Writer& w, const Silence& v) {
  w.BeginObject();
  w.Key("id").Int(v.ID);
  w.Key("source_name").String(v.SourceName);
  w.Key("event").String(v.Event);
  if (auto st = Conditions(w, v.Conditions); !st) return st;
  Time(w, "starts_at", v.StartsAt);
  Time(w, "ends_at", v.EndsAt);
  w.Key("comment").String(v.Comment);
  w.Key("active").Bool(v.Active);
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

base::Status WriteJSON(json::Writer& w, const AdminKey& v) {
  w.BeginObject();
  w.Key("id").Int(v.ID);
  w.Key("name").String(v.Name);
  w.Key("role").String(v.Role);
  if (!v.Key.empty()) w.Key("key").String(v.Key);
  Time(w, "created_at", v.CreatedAt);
  w.EndObject();
  return {};
}

base::Status WriteJSON(json::Writer& w, const AuditEntry& v) {
  w.BeginObject();
  w.Key("id").Int(v.ID);
  Time(w, "created_at", v.CreatedAt);
  w.Key("key_name").String(v.KeyName);
  w.Key("action").String(v.Action);
  w.Key("object_type").String(v.ObjectType);
  w.Key("object_id").Int(v.ObjectID);
  for (auto [key, raw] : {std::pair{"before", &v.Before}, std::pair{"after", &v.After}}) {
    w.Key(key);
    if (!*raw) {
      w.Null();
    } else if (auto st = Raw(w, **raw); !st) {
      return st;
    }
  }
  w.EndObject();
  return {};
}

}  // namespace model

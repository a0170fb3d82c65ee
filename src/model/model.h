// The domain records and their JSON forms as every answer writes them.
//
// JSON form: members in field order; integers as numbers; date-times as RFC 3339 in the local
// zone (base::FormatRFC3339; a never-filled time is 0001-01-01T00:00:00Z); raw JSON fields
// embedded compacted (json::Compact), so a stored text that is not JSON makes the whole
// encoding fail; strings escaped by json::Writer (<, >, & as \u003c \u003e \u0026).
// Per record: Source leaves out "api_key" and "parse_pattern" when empty; Channel writes an
// absent "config" as null; Rule and Silence leave out an absent "conditions"; MessageLog writes
// "response" and "error_msg" as {"String":...,"Valid":...} and leaves out an absent
// "resent_from"; Condition leaves out an empty
// "value". A list of records is written as an array, and an empty list as null (a list read
// from the database that found no rows).
//
// The WriteJSON forms append to a Writer; on failure the Writer holds a partial document and
// must be discarded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/json.h"

namespace model {

struct Source {
  int64_t ID = 0;
  std::string Name;
  // The clear key exists only in the answer to a creation or a key rotation; the database
  // keeps a digest of it, and every read leaves this empty.
  std::string APIKey;
  std::string ParseMode;
  std::string ParsePattern;
  int64_t Status = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct Template {
  int64_t ID = 0;
  std::string Name;
  std::string Content;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct Channel {
  int64_t ID = 0;
  std::string Name;
  std::string Type;
  std::optional<std::string> Config;  // raw JSON
  int64_t Status = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct Rule {
  int64_t ID = 0;
  int64_t SourceID = 0;
  std::string Event;
  int64_t TemplateID = 0;
  std::optional<std::string> Conditions;  // raw JSON array of Condition
  int64_t Enabled = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct RuleChannel {
  int64_t ID = 0;
  int64_t RuleID = 0;
  int64_t ChannelID = 0;
  int64_t Enabled = 0;
};

struct MessageLog {
  int64_t ID = 0;
  int64_t RuleID = 0;
  int64_t ChannelID = 0;
  std::string Source;  // the source's name
  std::string Event;
  std::string Payload;  // raw JSON, required
  std::string Content;
  std::string Status;
  int64_t RetryCount = 0;
  std::optional<std::string> Response;  // nullable text
  std::optional<std::string> ErrorMsg;  // nullable text
  base::Time CreatedAt;
  std::optional<int64_t> ResentFrom;  // the row this one delivers again; absent for most rows
};

// An administrator key: who may administer, and how much (Role "admin", "editor" or
// "viewer"). Key, the clear key, exists only in the answer to a creation.
struct AdminKey {
  int64_t ID = 0;
  std::string Name;
  std::string Role;
  std::string Key;
  base::Time CreatedAt;
};

// One administration change as the audit trail keeps it: who (the key's name), what (action,
// object type and id) and the object before and after as JSON with its secrets masked
// (absent where there was none: before a creation, after a deletion).
struct AuditEntry {
  int64_t ID = 0;
  base::Time CreatedAt;
  std::string KeyName;
  std::string Action;
  std::string ObjectType;
  int64_t ObjectID = 0;
  std::optional<std::string> Before;  // raw JSON
  std::optional<std::string> After;   // raw JSON
};

// A silence mutes, between StartsAt and EndsAt, the notifications it matches: those of the
// source named SourceName and the event Event (an empty one: any) whose data meet every
// condition. Active tells, as of the read, whether that time has come and not ended.
struct Silence {
  int64_t ID = 0;
  std::string SourceName;
  std::string Event;
  std::optional<std::string> Conditions;  // raw JSON array of Condition
  base::Time StartsAt;
  base::Time EndsAt;
  std::string Comment;
  bool Active = false;
  base::Time CreatedAt;
};

struct Condition {
  std::string Field;
  std::string Op;
  std::string Value;
};

base::Status WriteJSON(json::Writer& w, const Source& v);
base::Status WriteJSON(json::Writer& w, const Template& v);
base::Status WriteJSON(json::Writer& w, const Channel& v);
base::Status WriteJSON(json::Writer& w, const Rule& v);
base::Status WriteJSON(json::Writer& w, const RuleChannel& v);
base::Status WriteJSON(json::Writer& w, const MessageLog& v);
base::Status WriteJSON(json::Writer& w, const Condition& v);
base::Status WriteJSON(json::Writer& w, const AdminKey& v);
base::Status WriteJSON(json::Writer& w, const AuditEntry& v);
base::Status WriteJSON(json::Writer& w, const Silence& v);

// A list: an array of the records, or null when empty.
template <class T>
base::Status WriteJSON(json::Writer& w, const std::vector<T>& list) {
  if (list.empty()) {
    w.Null();
    return {};
  }
  w.BeginArray();
  for (const T& v : list) {
    if (auto st = WriteJSON(w, v); !st) return st;
  }
  w.EndArray();
  return {};
}

// The complete JSON text of a record or a list.
template <class T>
base::Result<std::string> ToJSON(const T& v) {
  json::Writer w;
  if (auto st = WriteJSON(w, v); !st) return std::unexpected(st.error());
  return w.Take();
}

// Long texts of a message-log row cut with a marker that says how much went, never inside a
// character (base::CutUTF8). CutContent: s when it
// has at most budget bytes, else its start followed by "\n[... N bytes cut]" (N the bytes
// left out), budget bytes in all. CutPayload: a JSON text s when it has at most budget bytes,
// else {"cut_bytes":N,"head":"<the start of s's text>"}, still JSON, within budget bytes
// (about 50 at least).
std::string CutContent(const std::string& s, size_t budget);
std::string CutPayload(const std::string& s, size_t budget);

// Cuts the longest payloads and contents of rows (CutPayload, CutContent) so that their JSON
// list takes at most max_bytes: every text longer than one common length is cut to about it,
// shorter ones stay whole, and a list within the bound is left alone. False when the rows'
// other members alone leave too little room (the texts are then only markers) or a row does
// not encode (left as it was).
bool FitMessageLogs(std::vector<MessageLog>& rows, size_t max_bytes);

// A rule's stored conditions: the compact JSON array of the list, "value" left out when
// empty. Callers store no conditions at all (NULL) for an empty list.
std::string EncodeConditions(const std::vector<Condition>& conditions);

// Reads a rule's conditions text into records: a JSON array of objects (or null, giving an
// empty list) whose "field", "op" and "value" members are texts or null; keys match exactly or
// else without regard to ASCII case, unknown keys are ignored. Anything else fails.
base::Result<std::vector<Condition>> DecodeConditions(std::string_view raw);

}  // namespace model

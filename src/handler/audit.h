// The audit rows of the administration handlers: who made a change, and the records before
// and after it with their secrets masked. Not part of the module's API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "model/model.h"
#include "store/store.h"

namespace handler {

// What a masked secret reads as.
inline constexpr std::string_view kMasked = "********";

// The audit of a change by the request's key (kConfigKeyName's when none is attached).
store::Audit auditOf(const http::Context& c, std::string_view action, std::string_view objectType,
                     int64_t objectID = 0);

// Records as the audit trail keeps them: a source's and an admin key's clear key as kMasked;
// in a channel's configuration every member whose name holds "secret", "token", "password" or
// "key" as kMasked, and every URL (a member whose name ends in "url" or "webhook") cut to its
// scheme and host followed by "/" and kMasked, since the platforms put their tokens in the
// URL's path or query. A configuration that is not JSON is kMasked whole.
std::optional<std::string> auditJSON(const model::Source& v);
std::optional<std::string> auditJSON(const model::Template& v);
std::optional<std::string> auditJSON(model::Channel v);
std::optional<std::string> auditJSON(const model::Rule& v);
std::optional<std::string> auditJSON(model::AdminKey v);
std::optional<std::string> auditJSON(const model::RuleChannel& v);
std::optional<std::string> auditJSON(const model::Silence& v);

// The record read by `read` as audit JSON, absent when it cannot be read.
template <class R>
std::optional<std::string> auditJSONOf(const R& read) {
  if (!read) return std::nullopt;
  return auditJSON(*read);
}

// The audit of creating `record`: after it, the record with the id the store gave it.
// `record` must outlive the store call that takes the audit.
template <class T>
store::Audit createAudit(const http::Context& c, std::string_view objectType, const T& record) {
  store::Audit a = auditOf(c, "create", objectType);
  a.After = [&record](int64_t id) {
    T stored = record;
    stored.ID = id;
    return auditJSON(std::move(stored));
  };
  return a;
}

// The audit of a change to object `id`: before it, the record as read (absent when it could
// not be read); after it, `after` when given, with the id and the creation time of the record
// before (an update's record comes from the request, which has neither).
template <class T>
store::Audit changeAudit(const http::Context& c, std::string_view action,
                         std::string_view objectType, int64_t id, const base::Result<T>& before,
                         std::optional<T> after) {
  store::Audit a = auditOf(c, action, objectType, id);
  a.Before = auditJSONOf(before);
  if (after) {
    after->ID = id;
    if (before) after->CreatedAt = before->CreatedAt;
    a.After = [v = std::move(*after)](int64_t) { return auditJSON(v); };
  }
  return a;
}

}  // namespace handler

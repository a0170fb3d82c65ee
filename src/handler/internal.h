// Helpers shared by the handler files: answers and identifiers. Not part of the module's API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"
#include "json/json.h"
#include "model/model.h"

namespace handler {

// {"error":message}
std::string errorBody(std::string_view message);

// Answers status with {"error":message}.
void answerError(http::Context& c, int status, std::string_view message);

// {"error":"rate_limit_exceeded","message":"too many requests","retry_after":<retryAfter>}
std::string rateLimitedBody(int64_t retryAfter);

// Answers 200 {"ok":true}.
void answerOK(http::Context& c);

// Answers status with the record's (or list's) JSON form. A record that cannot be encoded (a
// stored raw JSON text that is not JSON) still gets the status, with an empty body.
template <class T>
void answerRecord(http::Context& c, int status, const T& v) {
  auto body = model::ToJSON(v);
  c.JSON(status, body ? std::move(*body) : std::string());
}

// Answers 200 {"data":[...]|null,"page":page,"total":total}: a page of a query as the
// message log and the audit trail answer it (an empty body when a row cannot be encoded).
template <class T>
void answerPage(http::Context& c, const std::vector<T>& rows, int64_t page, int64_t total) {
  json::Writer w;
  w.BeginObject().Key("data");
  if (auto st = model::WriteJSON(w, rows); !st) return c.JSON(200, std::string());
  w.Key("page").Int(page).Key("total").Int(total).EndObject();
  c.JSON(200, w.Take());
}

// An integer query value into *out: absent or empty is 0, anything else must read as a decimal
// integer (parseQueryInt's message otherwise).
base::Status bindQueryInt(const http::Context& c, std::string_view key, int64_t* out);

// A condition of a request body, in the form rules and silences share.
const json::TextRecord<model::Condition>& conditionRecord();

// The path parameter `name` read as an identifier (non-numbers count as 0).
int64_t pathID(const http::Context& c, std::string_view name = "id");

// Whether a notify request asks for a dry run (?dry_run=true): answered with what would
// happen, nothing delivered or written, counted by the rate limit in a window of its own.
bool IsDryRun(const http::Context& c);

// Every notification renders a template's whole text, so its size is bounded wherever one
// comes in (create, update, preview): fails with "template content too large: at most N
// bytes" when content is longer than maxBytes (0: no limit).
base::Status checkTemplateSize(std::string_view content, size_t maxBytes);

// The context of cache invalidations after a change: not the request's, so that a client
// hanging up after the change was stored cannot leave the former routing cached.
inline base::Ctx invalidationCtx() { return base::Ctx::Background(); }

}  // namespace handler

// The answers of the administration endpoints, by kind of endpoint: the status follows the
// kind, never the cause of a failure, and a failure carries the store's message except for a
// read, whose message is fixed. Not part of the module's API.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"
#include "handler/internal.h"
#include "http/http.h"

namespace handler {

// Create: 201 with the stored record (its new id set), else 409.
template <class T>
void answerCreated(http::Context& c, const base::Status& stored, const T& record) {
  if (!stored) return answerError(c, 409, stored.error().message);
  answerRecord(c, 201, record);
}

// List: 200 with the records (null when there are none), else 500.
template <class T>
void answerList(http::Context& c, const base::Result<T>& list) {
  if (!list) return answerError(c, 500, list.error().message);
  answerRecord(c, 200, *list);
}

// Read: 200 with the record, else 404 {"error":"<notFound>"} whatever went wrong.
template <class T>
void answerRead(http::Context& c, const base::Result<T>& record, std::string_view notFound) {
  if (!record) return answerError(c, 404, notFound);
  answerRecord(c, 200, *record);
}

// Update, delete and the switches: 500 when the change failed; else `after` runs (clearing
// what the change made stale in the cache) and the answer is 200 {"ok":true}.
template <class F>
void answerChanged(http::Context& c, const base::Status& changed, F&& after) {
  if (!changed) return answerError(c, 500, changed.error().message);
  std::forward<F>(after)();
  answerOK(c);
}

}  // namespace handler

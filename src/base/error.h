// Errors are values. Every fallible operation returns Result<T>; a failure carries one
// message, and a layer that adds context wraps the cause as "prefix: cause".
//
// Besides its message an error has a kind, set where the error is born and kept by every
// Wrap, so that a caller further up can tell "there is no such row" from "the database could
// not be asked" without reading texts:
//   kNotFound     the thing asked for does not exist (no row, a missing cache key)
//   kConflict     the change collides with what is stored (a duplicate key)
//   kInvalid      the input cannot be used as given (malformed text, a value out of range)
//   kUnavailable  a server or connection failed, timed out or is closed; trying again later
//                 may succeed
//   kInternal     anything else (the default)
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind { kInternal, kNotFound, kConflict, kInvalid, kUnavailable };

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kInternal;

  const std::string& what() const { return message; }

  bool IsNotFound() const { return kind == ErrorKind::kNotFound; }
  bool IsConflict() const { return kind == ErrorKind::kConflict; }
  bool IsInvalid() const { return kind == ErrorKind::kInvalid; }
  bool IsUnavailable() const { return kind == ErrorKind::kUnavailable; }
  bool IsInternal() const { return kind == ErrorKind::kInternal; }
};

template <class T>
using Result = std::expected<T, Error>;

// Status is a Result without a value: success or an Error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kInternal) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

// Wrap keeps the cause's kind.
inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string m;
  m.reserve(prefix.size() + 2 + cause.message.size());
  m.append(prefix).append(": ").append(cause.message);
  return Error{std::move(m), cause.kind};
}

inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Wrap(prefix, cause));
}

}  // namespace base

// Errors are values. Every fallible operation returns Result<T>; a failure carries one
// message, and a layer that adds context wraps the cause as "prefix: cause".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

struct Error {
  std::string message;
  // Optional machine-readable tag for callers that must tell causes apart
  // (e.g. "no_rows", "noscript", "redis_nil"); never shown to anybody.
  std::string code;

  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

// Status is a Result without a value: success or an Error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, std::string code = {}) {
  return std::unexpected<Error>(Error{std::move(message), std::move(code)});
}

// Wrap keeps the cause's code so that a caller further up can still recognise it.
inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string m;
  m.reserve(prefix.size() + 2 + cause.message.size());
  m.append(prefix).append(": ").append(cause.message);
  return Error{std::move(m), cause.code};
}

inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Wrap(prefix, cause));
}

}  // namespace base

// Answer serialisation shared by the server and its tests; not part of the module's contract.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace http::detail {

// "Mon, 02 Jan 2006 15:04:05 GMT" for now, cached per thread and second.
std::string_view HTTPDate();
// False for 1xx, 204 and 304, which carry neither body nor Content-Length.
bool BodyAllowed(int status);
// Status line and headers up to and including the blank line. reason replaces the status
// text when not empty. Handler-set Content-Length, Connection and Transfer-Encoding are
// replaced by the server's own.
std::string WriteHead(const Response& r, unsigned version, bool keep_alive,
                      std::string_view reason = {});

}  // namespace http::detail

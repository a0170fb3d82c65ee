// Pieces shared by the router and the server; not part of the module's contract.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace http::detail {

// How a prepared request is to be finished.
enum class Plan {
  kDone,    // the response is already in the context (redirect, bad target, 404 with no
            // engine middleware)
  kInline,  // run the chain on the calling (network) thread
  kPool,    // run the chain on the worker pool
};

struct Access {
  static std::unique_ptr<Context> NewContext(Request req) {
    return std::unique_ptr<Context>(new Context(std::move(req)));
  }
  // Parses the target, finds the route and sets the context up for it.
  static Plan Prepare(const Engine& engine, Context& c);
  // Runs the chain; nothing escapes. Cancels the context's Ctx at the end.
  static void Run(Context& c);
  static Response TakeResponse(Context& c);
};

// Splits a request-target into its percent-decoded path and raw query, as the reference
// platform reads request URIs: "*", an absolute path, or an absolute URI. False when the
// target is not one of these or has a bad %-escape.
bool ParseTarget(std::string_view target, std::string* path, std::string* raw_query);
// Decodes %XX escapes; '+' stays '+'. nullopt on a malformed escape.
std::optional<std::string> UnescapePath(std::string_view s);
// Decodes %XX escapes and '+' as a blank. nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Parses "a=1&b=2": pairs holding ';' or a malformed escape are skipped.
QueryValues ParseQuery(std::string_view raw);
// Lexical path clean-up: collapses "//", resolves "." and ".."; "" becomes ".".
std::string CleanPath(std::string_view p);
// Joins a group's path and a relative path, keeping a trailing slash of the relative one.
std::string JoinPaths(std::string_view absolute, std::string_view relative);
// Escapes a path for a URL (everything but unreserved characters and $&+,/:;=@).
std::string EscapePath(std::string_view p);

bool EqualFold(std::string_view a, std::string_view b);

// Reason phrase of a status code, "" for an unknown code.
std::string_view StatusText(int code);

// Writes "<headline>\n<stack trace>\n" to standard error in one write.
void ReportCrash(std::string_view headline);
// "type: what" of the exception being handled, for crash reports.
std::string DescribeCurrentException();

}  // namespace http::detail

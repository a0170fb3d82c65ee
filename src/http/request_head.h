// What the server makes of a request's bytes before routing, shared by the server and the
// request-parser fuzz target; not part of the module's contract.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace http::detail {

// Beast's request parser, except that a field whose name or value is longer than Beast's
// fields can hold (kMaxFieldPart bytes; Beast would throw) ends the head with header_limit, as
// a head over the size limit does.
class BeastParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  static constexpr size_t kMaxFieldPart = 65533;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
};

// An answer that ends the connection: status, reason phrase ("" for the standard one),
// content type ("" for none) and body.
struct Refusal {
  int status;
  std::string_view reason;
  std::string_view content_type;
  std::string_view body;
};

// Sets the header and body limits of a fresh parser.
void LimitParser(BeastParser& p, size_t max_header_bytes, size_t max_body_bytes);

// Checks a complete head: one Host header (none is allowed only before HTTP/1.1), an Expect
// header that is absent or "100-continue", and a Transfer-Encoding that is absent or exactly
// "chunked" in an HTTP/1.1 request. Any other coding list is refused, since the body's end
// cannot be told as every other reader of the request would tell it: 400 when chunked is not
// the one final coding (or the request is HTTP/1.0), 501 for codings before a final chunked,
// which this server does not decode.
std::optional<Refusal> CheckHead(const BeastParser::value_type& head);

// The answer to a failed read, or nothing when the connection is simply to be closed (end of
// stream, reset, a read cut short).
std::optional<Refusal> ReadFailure(const boost::beast::error_code& ec);

// The request handed to the router.
Request ToRequest(BeastParser::value_type&& msg, std::string remote_addr);

}  // namespace http::detail

#include "http/request_head.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "http/internal.h"

namespace http::detail {
namespace {

namespace bh = boost::beast::http;

constexpr std::string_view kPlainUTF8 = "text/plain; charset=utf-8";

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Refusal> CheckTransferEncoding(const BeastParser::value_type& msg) {
  auto fields = msg.equal_range(bh::field::transfer_encoding);
  if (fields.first == fields.second) return std::nullopt;
  // The codings of every Transfer-Encoding field in order; empty list elements do not count.
  std::vector<std::string_view> codings;
  for (auto it = fields.first; it != fields.second; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    for (size_t start = 0; start <= list.size();) {
      size_t comma = std::min(list.find(',', start), list.size());
      if (auto c = TrimOWS(list.substr(start, comma - start)); !c.empty()) codings.push_back(c);
      start = comma + 1;
    }
  }
  auto chunked = [](std::string_view c) { return EqualFold(c, "chunked"); };
  const bool final_chunked = !codings.empty() && chunked(codings.back());
  if (!final_chunked || std::count_if(codings.begin(), codings.end(), chunked) > 1 ||
      msg.version() < 11) {
    return Refusal{400, "Bad Request: invalid Transfer-Encoding", kPlainUTF8,
                   "400 Bad Request: invalid Transfer-Encoding"};
  }
  if (codings.size() > 1) {
    return Refusal{501, "", kPlainUTF8, "501 Not Implemented: unsupported transfer coding"};
  }
  return std::nullopt;
}

}  // namespace

void BeastParser::on_field_impl(bh::field name, boost::beast::string_view name_string,
                                boost::beast::string_view value, boost::beast::error_code& ec) {
  if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
    ec = bh::error::header_limit;
    return;
  }
  get().insert(name, name_string, value);
}

void LimitParser(BeastParser& p, size_t max_header_bytes, size_t max_body_bytes) {
  p.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  p.body_limit(max_body_bytes);
}

std::optional<Refusal> CheckHead(const BeastParser::value_type& msg) {
  size_t hosts = msg.count(bh::field::host);
  if (hosts > 1) {
    return Refusal{400, "Bad Request: too many Host headers", kPlainUTF8,
                   "400 Bad Request: too many Host headers"};
  }
  if (hosts == 0 && msg.version() >= 11) {
    return Refusal{400, "Bad Request: missing required Host header", kPlainUTF8,
                   "400 Bad Request: missing required Host header"};
  }
  if (auto expect = msg[bh::field::expect]; !expect.empty()) {
    if (!EqualFold(std::string_view(expect.data(), expect.size()), "100-continue")) {
      return Refusal{417, "", "", ""};
    }
  }
  return CheckTransferEncoding(msg);
}

std::optional<Refusal> ReadFailure(const boost::beast::error_code& ec) {
  if (ec == bh::error::header_limit) {
    return Refusal{431, "", kPlainUTF8, "431 Request Header Fields Too Large"};
  }
  if (ec == bh::error::body_limit) {
    return Refusal{413, "", kContentTypeJSON, R"({"error":"request body too large"})"};
  }
  if (ec == bh::error::end_of_stream || ec == bh::error::partial_message) return std::nullopt;
  if (ec.category() == bh::make_error_code(bh::error::bad_method).category()) {
    return Refusal{400, "", kPlainUTF8, "400 Bad Request"};
  }
  return std::nullopt;  // reset, aborted by shutdown, ...
}

Request ToRequest(BeastParser::value_type&& msg, std::string remote_addr) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  req.remote_addr = std::move(remote_addr);
  for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
  req.body = std::move(msg.body());
  return req;
}

}  // namespace http::detail

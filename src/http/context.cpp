// The per-request object handed along a chain: request accessors, values attached by
// middleware, chain control and the response being built.
#include <climits>

#include "http/internal.h"

namespace http {
namespace {

// Index past any chain: Next() after Abort() runs nothing.
constexpr int kAbortIndex = INT_MAX / 2;

const std::string kEmpty;

const std::string& FindHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (detail::EqualFold(k, name)) return v;
  }
  return kEmpty;
}

}  // namespace

const std::string& Response::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

Context::Context(Request req) : req_(std::move(req)), ctx_(base::Ctx::WithCancel()) {}

Context::~Context() = default;

const std::string& Context::Header(std::string_view name) const {
  return FindHeader(req_.headers, name);
}

const std::string& Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return kEmpty;
}

const QueryValues& Context::QueryAll() const {
  if (!query_) query_ = detail::ParseQuery(raw_query_);
  return *query_;
}

std::optional<std::string> Context::Query(std::string_view key) const {
  const auto& q = QueryAll();
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

void Context::SetValue(std::string key, std::shared_ptr<void> ptr, const std::type_info& type) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = Value{std::move(ptr), &type};
      return;
    }
  }
  values_.emplace_back(std::move(key), Value{std::move(ptr), &type});
}

const Context::Value* Context::FindValue(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Context::Next() {
  ++index_;
  while (chain_ && index_ < static_cast<int>(chain_->size())) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

void Context::Abort() { index_ = kAbortIndex; }

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::AbortWithStatus(int status) {
  Status(status);
  written_ = true;
  Abort();
}

void Context::AbortWithJSON(int status, std::string body) {
  Abort();
  JSON(status, std::move(body));
}

void Context::Status(int status) {
  if (!written_) status_ = status;
}

void Context::SetHeader(std::string name, std::string value) {
  if (written_) return;
  for (auto it = resp_headers_.begin(); it != resp_headers_.end();) {
    it = detail::EqualFold(it->first, name) ? resp_headers_.erase(it) : it + 1;
  }
  resp_headers_.emplace_back(std::move(name), std::move(value));
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  if (!written_) {
    status_ = status;
    // An empty content type means "none": no header line at all.
    if (!content_type.empty() && FindHeader(resp_headers_, "Content-Type").empty()) {
      resp_headers_.emplace_back("Content-Type", std::string(content_type));
    }
    written_ = true;
  }
  if (body_.empty()) {
    body_ = std::move(body);
  } else {
    body_ += body;
  }
}

}  // namespace http

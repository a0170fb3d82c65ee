// The POST shared by the webhook senders.
#include "adapter/internal.h"

namespace adapter {

base::Status postJSON(httpclient::Client& client, std::string_view type, std::string url,
                      std::string body) {
  auto r = client.Post(httpclient::Request{std::move(url), "application/json", std::move(body)});
  if (!r) return base::FailWrap(std::string(type) + " send", r.error());
  if (r->status >= 400) {
    return base::Fail(std::string(type) + " returned status " + std::to_string(r->status));
  }
  return {};
}

}  // namespace adapter

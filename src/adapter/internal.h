// Internal to the channel senders: configuration decoding and the webhook POST.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpclient/httpclient.h"

namespace adapter {

// One field of a channel configuration record: a text or a list of texts.
struct ConfigField {
  std::string_view name;  // the JSON key
  std::string* text = nullptr;
  std::vector<std::string>* list = nullptr;
};

// Decodes raw JSON into the fields of the record named `record` (e.g. "barkConfig"). A key is
// matched exactly, else regardless of letter case; other keys are ignored; null leaves a field
// empty. Errors carry the decoder's message: a syntax error, "json: cannot unmarshal array into
// Go value of type adapter.barkConfig" for a top-level value that is not an object,
// "json: cannot unmarshal number into Go struct field barkConfig.url of type string" for a
// member of the wrong kind.
base::Status decodeConfig(std::string_view raw, std::string_view record,
                          std::initializer_list<ConfigField> fields);

// POSTs the JSON body and maps the outcome to the sender's errors: "<type> send: <cause>" and
// "<type> returned status <code>".
base::Status postJSON(httpclient::Client& client, std::string_view type, std::string url,
                      std::string body);

}  // namespace adapter

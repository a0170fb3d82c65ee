// Helpers shared by the parser files. Not part of the module's API.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace parser::internal {

// Decodes a body as the JSON modes read it: exactly one JSON value whose top level is an object.
// nullopt for the body null, which decodes to no map at all. Errors are "json parse: <decoder's
// message>", a top-level array, text, number or boolean giving the decoder's type mismatch.
base::Result<std::optional<json::Object>> decodeTopObject(std::string_view body);

}  // namespace parser::internal

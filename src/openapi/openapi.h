// The service's OpenAPI 3.1 document (api/openapi.yaml), embedded at build time: the YAML as
// written and the same document as compact JSON. Served at GET /api/v1/openapi.yaml and
// GET /api/v1/openapi.json.
#pragma once

#include <string_view>

namespace openapi {

std::string_view YAML();
std::string_view JSON();

}  // namespace openapi

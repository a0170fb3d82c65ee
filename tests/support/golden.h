// The recorded cases under tests/data/golden: one JSON object per line. Bytes that are not
// UTF-8 are recorded in Base64 under "<field>_base64". Problems with the files are GoogleTest
// failures of the test that reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace testsupport::golden {

// The path of a file under tests/data/golden.
std::string Path(const std::string& file);

// The file's non-empty lines as written (for what a double cannot hold, such as 64-bit
// timestamps); a missing or empty file is a test failure.
std::vector<std::string> ReadLines(const std::string& file);

// Every non-empty line of the file as an object; a missing file, a line that is not an object
// and a file without cases are test failures.
std::vector<json::Object> ReadCases(const std::string& file);

// The field's text; "" when it is missing or not a text.
std::string Str(const json::Object& c, std::string_view field);

// A text field given either plainly or as <field>_base64; a failure when it is neither.
std::string Bytes(const json::Object& c, const std::string& field);

}  // namespace testsupport::golden

// Standard Base64 (RFC 4648 alphabet with "=" padding), the form the golden files and the SMTP
// server's transcripts record bytes in.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

std::string Base64Encode(std::string_view in);

// Padding is optional and characters outside the alphabet (line breaks) are skipped.
std::string Base64Decode(std::string_view in);

}  // namespace testsupport

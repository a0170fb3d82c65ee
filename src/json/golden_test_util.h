// For tests only: the recorded cases under tests/data/golden, one JSON object per line, found
// from NOTIFY_SOURCE_DIR (the project root). Bytes that are not UTF-8 are recorded in Base64
// under "<field>_base64". Uses GoogleTest assertions, so include it from *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace json::golden {

inline std::string Path(const std::string& file) {
  const char* root = std::getenv("NOTIFY_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/data/golden/" + file;
}

// Every non-empty line of the file as an object; a missing file, a line that is not an object
// and a file without cases are test failures.
inline std::vector<Object> ReadCases(const std::string& file) {
  const std::string path = Path(file);
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<Object> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto v = Parse(line);
    EXPECT_TRUE(v && v->is_object()) << path << ": " << line;
    if (v && v->is_object()) cases.push_back(std::move(v->object()));
  }
  EXPECT_FALSE(cases.empty()) << path;
  return cases;
}

// Standard Base64 with or without padding; characters outside the alphabet are skipped.
inline std::string Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace json::golden

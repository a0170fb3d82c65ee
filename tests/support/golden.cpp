#include "support/golden.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/base64.h"
#include "support/environment.h"

namespace testsupport::golden {

std::string Path(const std::string& file) { return SourceDir() + "/tests/data/golden/" + file; }

std::vector<std::string> ReadLines(const std::string& file) {
  const std::string path = Path(file);
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  EXPECT_FALSE(lines.empty()) << path;
  return lines;
}

std::vector<json::Object> ReadCases(const std::string& file) {
  std::vector<json::Object> cases;
  for (const std::string& line : ReadLines(file)) {
    auto v = json::Parse(line);
    EXPECT_TRUE(v && v->is_object()) << Path(file) << ": " << line;
    if (v && v->is_object()) cases.push_back(std::move(v->object()));
  }
  return cases;
}

std::string Str(const json::Object& c, std::string_view field) {
  const json::Value* v = c.Find(field);
  return v != nullptr && v->is_string() ? v->string() : std::string();
}

std::string Bytes(const json::Object& c, const std::string& field) {
  if (const json::Value* v = c.Find(field); v != nullptr && v->is_string()) return v->string();
  if (const json::Value* v = c.Find(field + "_base64"); v != nullptr && v->is_string()) {
    return Base64Decode(v->string());
  }
  ADD_FAILURE() << "no field " << field << " or " << field << "_base64";
  return {};
}

}  // namespace testsupport::golden

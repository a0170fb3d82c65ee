// Execution of parsed templates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"
#include "tmpl/parse.h"
#include "tmpl/tmpl.h"

namespace tmpl {

struct ExecLimits {
  int max_template_depth = 100000;  // nested {{template}} calls, as in Go
  size_t max_output = 16u << 20;    // bytes of output
  uint64_t max_steps = 50'000'000;  // walk steps, commands and produced bytes / 16
};

struct ExecInput {
  std::string_view parse_name;  // name of the top-level template, for error locations
  std::string_view text;        // the parsed text, for error locations
  const TreeSet* trees;
  const Tree* main;
  const json::Object* data;
  ExecOptions options;
};

// Runs `main` with `data` as dot. Returns false with the error text in *error.
bool ExecuteTree(const ExecInput& in, const ExecLimits& limits, std::string* out,
                 std::string* error);

}  // namespace tmpl

// Text templates with the syntax and semantics of Go's text/template, executed over JSON data.
//
// Parse compiles template text into a named template; {{define}} and {{block}} in the text add
// further named templates. Execute runs it with a JSON object as dot and $. Only the built-in
// functions exist (and, or, not, len, index, slice, print, printf, println, html, js, urlquery,
// eq, ne, lt, le, gt, ge, call). A map key that is missing is an execution error, as with Go's
// option missingkey=error, unless ExecOptions say otherwise.
//
// Values behave like the Go values encoding/json decodes into map[string]interface{}: numbers
// are float64, integer literals of the template are int, and errors name those Go types. Error
// texts are Go's, word for word:
//   parse:     template: NAME:LINE: DESCRIPTION
//   execution: template: NAME:LINE:COLUMN: executing "TEMPLATE" at <NODE>: DESCRIPTION
// No partial output is returned with an execution error.
//
// Safety limits (beyond Go's own, which are kept: 100000 nested template calls, widths and
// precisions up to ~10^7): at most 1000 nested parentheses and 1000 nested control blocks in
// the text (an else-if chain is one level, a definition's body nests from 0), 16 MiB of output
// and of any string a function builds, and an execution budget of 50 million steps. Parsing
// and execution fit any thread's stack whatever the input (deep nesting continues on stack
// segments of base/stack.h). Parse and Execute are thread-safe; a Template is immutable after
// Parse.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace tmpl {

struct ExecOptions {
  // A key that a map lacks is the nil value (Go's missingkey=zero) instead of an error: it
  // prints "<no value>" and is false, as index of a missing key is; walking into it
  // (.missing.key) is still an error.
  bool missing_key_zero = false;
  // Numbers of the data that are whole and below 2^53 in magnitude print as their decimal
  // digits (1234567890, not 1.23456789e+09) when inserted, by print and println and under
  // printf's %v, and %d takes them. Every other use keeps float64 (%T, %g, comparisons).
  bool exact_integers = false;
};

class Template {
 public:
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  ~Template();

  static base::Result<Template> Parse(std::string_view name, std::string_view text);

  base::Result<std::string> Execute(const json::Object& data,
                                    const ExecOptions& options = {}) const;

 private:
  struct Impl;
  explicit Template(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tmpl

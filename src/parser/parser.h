// Payload parsers: turn the raw body of a notification into an event name, a data map and the
// body itself.
//
// NewParser picks the parser for a source's parse mode, compared exactly:
//   "json"  - the body is one JSON object; its string member "event" is the event. The data map is
//             the member "data" when that is an object, else every top-level member but "event".
//   "regex" - the pattern (required) is searched in the body (leftmost match, leftmost-first
//             preference); named groups, spelled (?P<name>...) or (?<name>...), fill the data map
//             in the order of their opening parentheses, a group called "event" sets the event.
//             Groups that took no part capture the empty text; a later duplicate name overwrites.
//   "text"  - the event is "default" and the data map is {"Body": body}.
// Any other mode fails with "unknown parse_mode: <mode>".
//
// Parsers are immutable: Parse may run on any number of threads at once, also on one parser.
// ParsedMessage.body always holds the body byte for byte, whatever its encoding.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace re2 {
class RE2;
}

namespace parser {

struct ParsedMessage {
  std::string event;
  json::Object data;
  std::string body;
};

class Parser {
 public:
  virtual ~Parser() = default;
  virtual base::Result<ParsedMessage> Parse(std::string_view body) const = 0;
};

class JSONParser final : public Parser {
 public:
  base::Result<ParsedMessage> Parse(std::string_view body) const override;
};

class TextParser final : public Parser {
 public:
  base::Result<ParsedMessage> Parse(std::string_view body) const override;
};

class RegexParser final : public Parser {
 public:
  ~RegexParser() override;
  base::Result<ParsedMessage> Parse(std::string_view body) const override;

 private:
  struct Compiled;  // the RE2 program and the names of its groups
  friend base::Result<std::unique_ptr<RegexParser>> NewRegexParser(std::string_view pattern);
  explicit RegexParser(std::unique_ptr<const Compiled> re);

  std::unique_ptr<const Compiled> re_;
};

// Errors: "unknown parse_mode: %s", "regex parse mode requires parse_pattern", or those of
// NewRegexParser.
base::Result<std::unique_ptr<Parser>> NewParser(std::string_view parse_mode,
                                                std::string_view parse_pattern);

// Compiles the pattern; on failure "compile regex pattern: error parsing regexp: <what>: `<part>`".
base::Result<std::unique_ptr<RegexParser>> NewRegexParser(std::string_view pattern);

}  // namespace parser

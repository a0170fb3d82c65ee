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
//   "json_event" - for producers that send their own JSON (Alertmanager, Grafana, GitLab ...):
//             the body is one JSON object and the data map is all of it, every top-level member
//             as it came (the body null gives an empty map). The pattern (required, checked by
//             NewParser) says where the event is:
//               body:PATH   - a member path into the body: keys and list indices joined by ".",
//                             e.g. "alerts.0.labels.severity"; a numeric segment indexes a list
//                             and names a key in an object. The value must be a JSON string
//                             (the empty one included); keys holding a "." cannot be reached.
//               header:NAME - a request header (name without regard to case);
//               query:NAME  - a query parameter of the notify URL.
//             An absent or empty header or query value counts as missing. Failures name the
//             pattern: "json_event: body:status is missing", "json_event: body:count is a
//             number, not a string", "json_event: header:X-Gitlab-Event is missing".
// Any other mode fails with "unknown parse_mode: <mode>".
//
// Parsers are immutable: Parse may run on any number of threads at once, also on one parser.
// NewParser hands out shared parsers: it keeps the latest few hundred it built (and the
// failures) by mode and pattern, within 64 MiB of compiled patterns, so a source's pattern is
// compiled once, not per request.
// ParsedMessage.body always holds the body byte for byte, whatever its encoding.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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

// One notification request as a parser may read it. A lookup that is not set finds nothing.
struct Input {
  std::string_view body;
  // The first value of a request header, name compared without regard to case; nullopt when
  // the request has none.
  std::function<std::optional<std::string>(std::string_view name)> header;
  // The first value of a query parameter, URL-decoded; nullopt when the URL has none.
  std::function<std::optional<std::string>(std::string_view key)> query;
};

class Parser {
 public:
  virtual ~Parser() = default;
  // Parses a body alone, as a request without headers and query.
  virtual base::Result<ParsedMessage> Parse(std::string_view body) const = 0;
  // Parses a whole request; only json_event looks beyond the body.
  virtual base::Result<ParsedMessage> ParseRequest(const Input& in) const { return Parse(in.body); }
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
  // Bytes the compiled pattern holds, estimated from above. The caches RE2 grows while it
  // matches come on top, each within RE2's own memory budget.
  size_t Footprint() const;

 private:
  struct Compiled;  // the RE2 program and the names of its groups
  friend base::Result<std::unique_ptr<RegexParser>> NewRegexParser(std::string_view pattern);
  explicit RegexParser(std::unique_ptr<const Compiled> re);

  std::unique_ptr<const Compiled> re_;
};

class JSONEventParser final : public Parser {
 public:
  enum class From { kBody, kHeader, kQuery };

  base::Result<ParsedMessage> Parse(std::string_view body) const override;
  base::Result<ParsedMessage> ParseRequest(const Input& in) const override;

 private:
  friend base::Result<std::unique_ptr<JSONEventParser>> NewJSONEventParser(
      std::string_view pattern);
  JSONEventParser(std::string pattern, From from, std::vector<std::string> names);

  std::string pattern_;  // as the source gave it, for error texts
  From from_;
  std::vector<std::string> names_;  // body: the path's segments; else the one header/query name
};

// Errors: "unknown parse_mode: xml", "regex parse mode requires parse_pattern", those of
// NewRegexParser and those of NewJSONEventParser.
base::Result<std::shared_ptr<const Parser>> NewParser(std::string_view parse_mode,
                                                      std::string_view parse_pattern);

// Compiles the pattern (every call; NewParser remembers); on failure "compile regex pattern: error
// parsing regexp: <what>: `<part>`". Bounds: at most 1 MiB of pattern ("... expression too long:
// N bytes (at most 1048576)"), and named groups only among the first 128 capture groups
// ("... named capture beyond group 128: `(?<name>`", naming the first one beyond).
base::Result<std::unique_ptr<RegexParser>> NewRegexParser(std::string_view pattern);

// Checks a json_event pattern. Errors: "json_event parse mode requires parse_pattern", or
// "bad json_event parse_pattern \"<pattern>\": <reason>" (unknown form, empty path segment,
// empty or invalid header name, empty query name).
base::Result<std::unique_ptr<JSONEventParser>> NewJSONEventParser(std::string_view pattern);

}  // namespace parser

#include "parser/parser.h"

namespace parser {

base::Result<std::unique_ptr<Parser>> NewParser(std::string_view parse_mode,
                                                std::string_view parse_pattern) {
  if (parse_mode == "json") return std::make_unique<JSONParser>();
  if (parse_mode == "text") return std::make_unique<TextParser>();
  if (parse_mode == "regex") {
    if (parse_pattern.empty()) return base::Fail("regex parse mode requires parse_pattern");
    auto re = NewRegexParser(parse_pattern);
    if (!re) return std::unexpected(std::move(re.error()));
    return std::unique_ptr<Parser>(std::move(*re));
  }
  if (parse_mode == "json_event") {
    auto ev = NewJSONEventParser(parse_pattern);
    if (!ev) return std::unexpected(std::move(ev.error()));
    return std::unique_ptr<Parser>(std::move(*ev));
  }
  return base::Fail("unknown parse_mode: " + std::string(parse_mode));
}

}  // namespace parser

#include "parser/parser.h"

namespace parser {

base::Result<ParsedMessage> TextParser::Parse(std::string_view body) const {
  ParsedMessage m;
  m.event = "default";
  m.data.Set("Body", json::Value(std::string(body)));
  m.body.assign(body);
  return m;
}

}  // namespace parser

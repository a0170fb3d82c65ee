#include <string>

#include "parser/internal.h"
#include "parser/parser.h"

namespace parser {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The decoder's message for a top-level value that is not an object: the data map is a map
// from text keys to values, and an array, a text, a number or a boolean cannot become one.
std::string typeMismatch(std::string_view kind) {
  return "json: cannot unmarshal " + std::string(kind) +
         " into Go value of type map[string]interface {}";
}

}  // namespace

namespace internal {

base::Result<std::optional<json::Object>> decodeTopObject(std::string_view body) {
  auto decoded = json::Parse(body);
  if (!decoded) {
    // Syntax errors come first and are reported as they are. A number out of range inside a
    // top-level value that is not an object still reads as the kind mismatch it also is: such
    // a value is never decoded any further.
    size_t first = 0;
    while (first < body.size() && isJsonSpace(body[first])) ++first;
    const bool range_error = decoded.error().message.starts_with("json: cannot unmarshal number");
    if (range_error && first < body.size() && body[first] != '{') {
      return base::Fail("json parse: " +
                        typeMismatch(json::KindName(json::TokenKind(body[first]))));
    }
    return base::FailWrap("json parse", decoded.error());
  }
  json::Value& root = *decoded;
  if (root.is_null()) return std::nullopt;
  if (!root.is_object()) {
    return base::Fail("json parse: " + typeMismatch(json::KindName(root.kind())));
  }
  return std::move(root.object());
}

}  // namespace internal

base::Result<ParsedMessage> JSONParser::Parse(std::string_view body) const {
  auto decoded = internal::decodeTopObject(body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!*decoded) return base::Fail("json: missing 'event' field");

  json::Object& top = **decoded;
  const json::Value* event = top.Find("event");
  if (event == nullptr || !event->is_string()) return base::Fail("json: missing 'event' field");

  ParsedMessage m;
  m.event = event->string();
  json::Value* data = top.Find("data");
  if (data != nullptr && data->is_object()) {
    m.data = std::move(data->object());
  } else {
    top.Erase("event");
    m.data = std::move(top);
  }
  m.body.assign(body);
  return m;
}

}  // namespace parser

// The json_event mode: the producer's own JSON body is the data map, and the pattern says where
// the event is (a member path into the body, a request header or a query parameter).
#include <charconv>
#include <string>
#include <utility>

#include "parser/internal.h"
#include "parser/parser.h"

namespace parser {
namespace {

// A header name is an HTTP token: letters, digits and !#$%&'*+-.^_`|~.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::unexpected<base::Error> badPattern(std::string_view pattern, std::string_view reason) {
  std::string m = "bad json_event parse_pattern \"";
  m.append(pattern).append("\": ").append(reason);
  return base::Fail(std::move(m));
}

// "a number", "an object" ...: how a value that is not a string is named in an error.
std::string_view withArticle(json::Value::Kind k) {
  switch (k) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::Bool:
      return "a boolean";
    case json::Value::Kind::Number:
      return "a number";
    case json::Value::Kind::String:
      return "a string";
    case json::Value::Kind::Array:
      return "a list";
    case json::Value::Kind::Object:
      return "an object";
  }
  return "a value";
}

// The value at the path, nullptr when a segment names nothing: a key absent from an object, an
// index beyond a list or not a plain decimal number, or a step into a text, number, ... .
const json::Value* walk(const json::Object& top, const std::vector<std::string>& path) {
  const json::Value* v = top.Find(path.front());
  for (size_t i = 1; v != nullptr && i < path.size(); ++i) {
    const std::string& seg = path[i];
    if (v->is_object()) {
      v = v->object().Find(seg);
    } else if (v->is_array()) {
      size_t index = 0;
      auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), index);
      const bool plain = ec == std::errc() && end == seg.data() + seg.size();
      v = plain && index < v->array().size() ? &v->array()[index] : nullptr;
    } else {
      v = nullptr;
    }
  }
  return v;
}

}  // namespace

base::Result<std::unique_ptr<JSONEventParser>> NewJSONEventParser(std::string_view pattern) {
  if (pattern.empty()) return base::Fail("json_event parse mode requires parse_pattern");
  const size_t colon = pattern.find(':');
  const std::string_view form = pattern.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? "" : pattern.substr(colon + 1);
  std::vector<std::string> names;
  JSONEventParser::From from;
  if (colon != std::string_view::npos && form == "body") {
    from = JSONEventParser::From::kBody;
    size_t start = 0;
    while (true) {
      const size_t dot = rest.find('.', start);
      std::string_view seg = rest.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (seg.empty()) return badPattern(pattern, "empty segment in the member path");
      names.emplace_back(seg);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  } else if (colon != std::string_view::npos && form == "header") {
    from = JSONEventParser::From::kHeader;
    if (rest.empty()) return badPattern(pattern, "empty header name");
    for (char c : rest) {
      if (!isTokenChar(c)) return badPattern(pattern, "invalid character in the header name");
    }
    names.emplace_back(rest);
  } else if (colon != std::string_view::npos && form == "query") {
    from = JSONEventParser::From::kQuery;
    if (rest.empty()) return badPattern(pattern, "empty query parameter name");
    names.emplace_back(rest);
  } else {
    return badPattern(pattern, "want body:PATH, header:NAME or query:NAME");
  }
  return std::unique_ptr<JSONEventParser>(
      new JSONEventParser(std::string(pattern), from, std::move(names)));
}

JSONEventParser::JSONEventParser(std::string pattern, From from, std::vector<std::string> names)
    : pattern_(std::move(pattern)), from_(from), names_(std::move(names)) {}

base::Result<ParsedMessage> JSONEventParser::Parse(std::string_view body) const {
  return ParseRequest(Input{body, nullptr, nullptr});
}

base::Result<ParsedMessage> JSONEventParser::ParseRequest(const Input& in) const {
  auto decoded = internal::decodeTopObject(in.body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  ParsedMessage m;
  if (*decoded) m.data = std::move(**decoded);
  auto missing = [this] { return base::Fail("json_event: " + pattern_ + " is missing"); };
  switch (from_) {
    case From::kBody: {
      const json::Value* v = walk(m.data, names_);
      if (v == nullptr) return missing();
      if (!v->is_string()) {
        return base::Fail("json_event: " + pattern_ + " is " + std::string(withArticle(v->kind())) +
                          ", not a string");
      }
      m.event = v->string();
      break;
    }
    case From::kHeader:
    case From::kQuery: {
      const auto& lookup = from_ == From::kHeader ? in.header : in.query;
      std::optional<std::string> v = lookup ? lookup(names_.front()) : std::nullopt;
      if (!v || v->empty()) return missing();
      m.event = std::move(*v);
      break;
    }
  }
  m.body.assign(in.body);
  return m;
}

}  // namespace parser

#include <re2/re2.h>

#include <utility>

#include "parser/parser.h"
#include "parser/regex_syntax.h"

namespace parser {

struct RegexParser::Compiled {
  struct Group {
    int index;
    std::string name;
  };

  explicit Compiled(const std::string& text, const re2::RE2::Options& options)
      : re(text, options) {}

  re2::RE2 re;
  std::vector<Group> named;  // named groups in the order of their opening parentheses
  int submatches = 0;        // how many submatches a match must report (0: none are named)
};

namespace {

re2::RE2::Options dialectOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingUTF8);
  o.set_posix_syntax(false);   // Perl classes, \b, and ^ $ bound to the whole text unless (?m)
  o.set_longest_match(false);  // leftmost-first
  o.set_dot_nl(false);
  o.set_case_sensitive(true);
  o.set_log_errors(false);
  // The default memory budget. A pattern that needs more (\pL{1000}) is refused as too large:
  // patterns are compiled on every notification, so one pattern must stay cheap to build.
  return o;
}

// A body that is not well-formed UTF-8 is searched as if each bad byte were U+FFFD, so that "."
// and negated classes still match it; captures are then cut from the original bytes.
struct Subject {
  std::string text;
  std::vector<size_t> origin;  // origin[k]: offset in the body of text[k]; + end
};

Subject replaceInvalidUtf8(std::string_view body, size_t first_bad) {
  Subject s;
  s.text.reserve(body.size() + 16);
  s.origin.reserve(body.size() + 17);
  s.text.append(body.substr(0, first_bad));
  for (size_t k = 0; k < first_bad; ++k) s.origin.push_back(k);
  size_t i = first_bad;
  while (i < body.size()) {
    size_t len = utf8SequenceLength(body, i);
    if (len == 0) {
      s.text.append("\xEF\xBF\xBD");
      s.origin.push_back(i);
      s.origin.push_back(i + 1);
      s.origin.push_back(i + 1);
      ++i;
      continue;
    }
    for (size_t k = 0; k < len; ++k) {
      s.text.push_back(body[i + k]);
      s.origin.push_back(i + k);
    }
    i += len;
  }
  s.origin.push_back(body.size());
  return s;
}

}  // namespace

RegexParser::RegexParser(std::unique_ptr<const Compiled> re) : re_(std::move(re)) {}
RegexParser::~RegexParser() = default;

base::Result<std::unique_ptr<RegexParser>> NewRegexParser(std::string_view pattern) {
  Re2Pattern translated = translatePattern(pattern);
  auto compiled = std::make_unique<RegexParser::Compiled>(translated.text, dialectOptions());
  if (!compiled->re.ok()) {
    return base::Fail("compile regex pattern: " +
                      compileErrorText(translated, pattern, compiled->re));
  }
  for (size_t i = 1; i < translated.names.size(); ++i) {
    if (translated.names[i].empty()) continue;
    compiled->named.push_back({static_cast<int>(i), std::move(translated.names[i])});
    compiled->submatches = static_cast<int>(i) + 1;
  }
  return std::unique_ptr<RegexParser>(new RegexParser(std::move(compiled)));
}

base::Result<ParsedMessage> RegexParser::Parse(std::string_view body) const {
  Subject replaced;
  re2::StringPiece subject(body.data(), body.size());
  const size_t first_bad = firstInvalidUtf8(body);
  if (first_bad != std::string_view::npos) {
    replaced = replaceInvalidUtf8(body, first_bad);
    subject = re2::StringPiece(replaced.text);
  }

  std::vector<re2::StringPiece> groups(static_cast<size_t>(re_->submatches));
  if (!re_->re.Match(subject, 0, subject.size(), re2::RE2::UNANCHORED, groups.data(),
                     re_->submatches)) {
    return base::Fail("regex: body does not match pattern");
  }

  ParsedMessage m;
  for (const Compiled::Group& g : re_->named) {
    const re2::StringPiece& piece = groups[static_cast<size_t>(g.index)];
    std::string text;
    if (piece.data() != nullptr) {
      size_t from = static_cast<size_t>(piece.data() - subject.data());
      size_t to = from + piece.size();
      if (first_bad != std::string_view::npos) {
        from = replaced.origin[from];
        to = replaced.origin[to];
      }
      text.assign(body.substr(from, to - from));
    }
    if (g.name == "event") {
      m.event = std::move(text);
    } else {
      m.data.Set(g.name, json::Value(std::move(text)));
    }
  }
  m.body.assign(body);
  return m;
}

}  // namespace parser

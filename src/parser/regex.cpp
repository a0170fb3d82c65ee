#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "base/utf8.h"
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
  size_t footprint = 0;      // see RegexParser::Footprint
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
  // a pattern is compiled again whenever it falls out of NewParser's memory, so one pattern
  // must stay cheap to build.
  return o;
}

// A body that is not well-formed UTF-8 is searched as if each bad byte were U+FFFD, so that "."
// and negated classes still match it; captures are then cut from the original bytes.
std::string replaceInvalidUtf8(std::string_view body, size_t first_bad) {
  std::string text;
  text.reserve(body.size() + 16);
  text.append(body.substr(0, first_bad));
  size_t i = first_bad;
  while (i < body.size()) {
    size_t len = base::ValidSequenceLength(body.substr(i));
    if (len == 0) {
      text.append("\xEF\xBF\xBD");
      ++i;
    } else {
      text.append(body.substr(i, len));
      i += len;
    }
  }
  return text;
}

// Turns offsets into the replaced text back into offsets into the body, in one pass over the
// body; only the few offsets that bound captures are mapped, so memory stays small. An offset
// inside a replacement maps to the end of its bad byte.
void mapToBody(std::string_view body, std::vector<size_t*>& offsets) {
  std::sort(offsets.begin(), offsets.end(), [](size_t* a, size_t* b) { return *a < *b; });
  size_t i = 0;  // in the body
  size_t k = 0;  // in the replaced text
  auto next = offsets.begin();
  while (next != offsets.end() && i < body.size()) {
    size_t len = base::ValidSequenceLength(body.substr(i));
    size_t width = len == 0 ? 3 : len;
    while (next != offsets.end() && **next < k + width) {
      **next = **next == k ? i : i + (len == 0 ? 1 : **next - k);
      ++next;
    }
    i += len == 0 ? 1 : len;
    k += width;
  }
  for (; next != offsets.end(); ++next) **next = body.size();
}

}  // namespace

RegexParser::RegexParser(std::unique_ptr<const Compiled> re) : re_(std::move(re)) {}
RegexParser::~RegexParser() = default;

base::Result<std::unique_ptr<RegexParser>> NewRegexParser(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes) {
    return base::Fail("compile regex pattern: error parsing regexp: expression too long: " +
                      std::to_string(pattern.size()) + " bytes (at most " +
                      std::to_string(kMaxPatternBytes) + ")");
  }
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
  // Measured with RE2 2022: about 1-25 bytes per byte of pattern for the parsed form it keeps,
  // 8-60 per program instruction, and a few KiB for the object itself.
  compiled->footprint = (16 << 10) + 32 * pattern.size() +
                        64 * static_cast<size_t>(std::max(compiled->re.ProgramSize(), 0)) +
                        32 * compiled->named.size();
  return std::unique_ptr<RegexParser>(new RegexParser(std::move(compiled)));
}

size_t RegexParser::Footprint() const { return re_->footprint; }

base::Result<ParsedMessage> RegexParser::Parse(std::string_view body) const {
  std::string replaced;
  re2::StringPiece subject(body.data(), body.size());
  const size_t first_bad = base::FirstInvalidByte(body);
  if (first_bad != std::string_view::npos) {
    replaced = replaceInvalidUtf8(body, first_bad);
    subject = re2::StringPiece(replaced);
  }

  std::vector<re2::StringPiece> groups(static_cast<size_t>(re_->submatches));
  if (!re_->re.Match(subject, 0, subject.size(), re2::RE2::UNANCHORED, groups.data(),
                     re_->submatches)) {
    return base::Fail("regex: body does not match pattern");
  }

  // [from, to) in the body for each named group; a group that took no part stays empty.
  std::vector<std::pair<size_t, size_t>> spans(re_->named.size(), {0, 0});
  std::vector<size_t*> to_map;
  for (size_t n = 0; n < re_->named.size(); ++n) {
    const re2::StringPiece& piece = groups[static_cast<size_t>(re_->named[n].index)];
    if (piece.data() == nullptr) continue;
    spans[n].first = static_cast<size_t>(piece.data() - subject.data());
    spans[n].second = spans[n].first + piece.size();
    to_map.push_back(&spans[n].first);
    to_map.push_back(&spans[n].second);
  }
  if (first_bad != std::string_view::npos) mapToBody(body, to_map);

  ParsedMessage m;
  for (size_t n = 0; n < re_->named.size(); ++n) {
    const auto [from, to] = spans[n];
    std::string text(body.substr(from, to - from));
    if (re_->named[n].name == "event") {
      m.event = std::move(text);
    } else {
      m.data.Set(re_->named[n].name, json::Value(std::move(text)));
    }
  }
  m.body.assign(body);
  return m;
}

}  // namespace parser

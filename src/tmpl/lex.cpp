#include "tmpl/lex.h"

#include <algorithm>

#include "tmpl/strconv.h"
#include "tmpl/unicode.h"

namespace tmpl {

namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr std::string_view kSpaceChars = " \t\r\n";
constexpr size_t kTrimMarkerLen = 2;  // the dash plus the space before or after it

bool IsSpace(int32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

bool IsAlphaNumeric(int32_t r) { return r == '_' || unicode::IsLetter(r) || unicode::IsDigit(r); }

bool HasLeftTrimMarker(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && IsSpace(static_cast<unsigned char>(s[1]));
}

bool HasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && IsSpace(static_cast<unsigned char>(s[0])) && s[1] == '-';
}

size_t RightTrimLength(std::string_view s) {
  size_t end = s.find_last_not_of(kSpaceChars);
  return end == std::string_view::npos ? s.size() : s.size() - end - 1;
}

size_t LeftTrimLength(std::string_view s) {
  size_t start = s.find_first_not_of(kSpaceChars);
  return start == std::string_view::npos ? s.size() : start;
}

ItemType Keyword(std::string_view word) {
  static constexpr std::pair<std::string_view, ItemType> kKeywords[] = {
      {".", ItemType::kDot},
      {"block", ItemType::kBlock},
      {"break", ItemType::kBreak},
      {"continue", ItemType::kContinue},
      {"define", ItemType::kDefine},
      {"else", ItemType::kElse},
      {"end", ItemType::kEnd},
      {"if", ItemType::kIf},
      {"range", ItemType::kRange},
      {"nil", ItemType::kNil},
      {"template", ItemType::kTemplate},
      {"with", ItemType::kWith},
  };
  for (const auto& [k, t] : kKeywords) {
    if (k == word) return t;
  }
  return ItemType::kError;
}

}  // namespace

std::string ItemString(const Item& item) {
  if (item.type == ItemType::kEof) return "EOF";
  if (item.type == ItemType::kError) return std::string(item.val);
  if (item.type > ItemType::kKeyword) return "<" + std::string(item.val) + ">";
  if (item.val.size() > 10) {
    // %.10q: quote the first ten runes and mark the cut.
    size_t cut = 0;
    for (int n = 0; n < 10 && cut < item.val.size(); ++n) {
      cut += unicode::Decode(item.val.substr(cut)).width;
    }
    return Quote(item.val.substr(0, cut)) + "...";
  }
  return Quote(item.val);
}

int32_t Lexer::NextRune() {
  if (pos_ >= input_.size()) {
    at_eof_ = true;
    return unicode::kEof;
  }
  auto c = static_cast<unsigned char>(input_[pos_]);
  int32_t r;
  if (c < 0x80) {
    r = c;
    pos_ += 1;
  } else {
    unicode::Decoded d = unicode::Decode(input_.substr(pos_));
    r = static_cast<int32_t>(d.rune);
    pos_ += d.width;
  }
  if (r == '\n') ++line_;
  return r;
}

int32_t Lexer::Peek() {
  int32_t r = NextRune();
  Backup();
  return r;
}

void Lexer::Backup() {
  if (!at_eof_ && pos_ > 0) {
    unicode::Decoded d = unicode::DecodeLast(input_.substr(0, pos_));
    pos_ -= d.width;
    if (d.rune == '\n') --line_;
  }
}

Item Lexer::ThisItem(ItemType t) {
  Item i{t, static_cast<int>(start_), input_.substr(start_, pos_ - start_), start_line_};
  start_ = pos_;
  start_line_ = line_;
  return i;
}

Lexer::State Lexer::Emit(ItemType t) { return EmitItem(ThisItem(t)); }

Lexer::State Lexer::EmitItem(const Item& item) {
  item_ = item;
  return State::kDone;
}

void Lexer::Ignore() {
  line_ += static_cast<int>(std::count(input_.begin() + start_, input_.begin() + pos_, '\n'));
  start_ = pos_;
  start_line_ = line_;
}

bool Lexer::Accept(std::string_view valid) {
  int32_t r = NextRune();
  if (r >= 0 && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) {
    return true;
  }
  Backup();
  return false;
}

void Lexer::AcceptRun(std::string_view valid) {
  for (;;) {
    int32_t r = NextRune();
    if (!(r >= 0 && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos)) {
      break;
    }
  }
  Backup();
}

Lexer::State Lexer::Errorf(std::string msg) {
  error_ = std::move(msg);
  item_ = Item{ItemType::kError, static_cast<int>(start_), error_, start_line_};
  start_ = 0;
  pos_ = 0;
  input_ = input_.substr(0, 0);
  return State::kDone;
}

Item Lexer::Next() {
  if (unmatched_paren_) {
    unmatched_paren_ = false;
    Errorf("unexpected right paren U+0029 ')'");
    return item_;
  }
  item_ = Item{ItemType::kEof, static_cast<int>(pos_), "EOF", start_line_};
  State state = inside_action_ ? State::kInsideAction : State::kText;
  for (;;) {
    switch (state) {
      case State::kDone:
        return item_;
      case State::kText:
        state = LexText();
        break;
      case State::kLeftDelim:
        state = LexLeftDelim();
        break;
      case State::kComment:
        state = LexComment();
        break;
      case State::kRightDelim:
        state = LexRightDelim();
        break;
      case State::kInsideAction:
        state = LexInsideAction();
        break;
      case State::kSpace:
        state = LexSpace();
        break;
      case State::kIdentifier:
        state = LexIdentifier();
        break;
      case State::kField:
        state = LexFieldOrVariable(ItemType::kField);
        break;
      case State::kVariable:
        state = LexVariable();
        break;
      case State::kChar:
        state = LexChar();
        break;
      case State::kNumber:
        state = LexNumber();
        break;
      case State::kQuote:
        state = LexQuote();
        break;
      case State::kRawQuote:
        state = LexRawQuote();
        break;
    }
  }
}

Lexer::State Lexer::LexText() {
  size_t x = input_.find(kLeftDelim, pos_);
  if (x != std::string_view::npos) {
    if (x > pos_) {
      pos_ = x;
      size_t trim = 0;
      size_t delim_end = pos_ + kLeftDelim.size();
      if (HasLeftTrimMarker(input_.substr(delim_end))) {
        trim = RightTrimLength(input_.substr(start_, pos_ - start_));
      }
      pos_ -= trim;
      line_ += static_cast<int>(std::count(input_.begin() + start_, input_.begin() + pos_, '\n'));
      Item i = ThisItem(ItemType::kText);
      pos_ += trim;
      Ignore();
      if (!i.val.empty()) return EmitItem(i);
    }
    return State::kLeftDelim;
  }
  pos_ = input_.size();
  if (pos_ > start_) {
    line_ += static_cast<int>(std::count(input_.begin() + start_, input_.begin() + pos_, '\n'));
    return Emit(ItemType::kText);
  }
  return Emit(ItemType::kEof);
}

void Lexer::AtRightDelim(bool* delim, bool* trim) const {
  std::string_view rest = input_.substr(pos_);
  if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
    *delim = true;
    *trim = true;
    return;
  }
  *delim = rest.starts_with(kRightDelim);
  *trim = false;
}

Lexer::State Lexer::LexLeftDelim() {
  pos_ += kLeftDelim.size();
  bool trim = HasLeftTrimMarker(input_.substr(pos_));
  size_t after_marker = trim ? kTrimMarkerLen : 0;
  if (input_.substr(pos_ + after_marker).starts_with(kLeftComment)) {
    pos_ += after_marker;
    Ignore();
    return State::kComment;
  }
  Item i = ThisItem(ItemType::kLeftDelim);
  inside_action_ = true;
  pos_ += after_marker;
  Ignore();
  paren_depth_ = 0;
  return EmitItem(i);
}

Lexer::State Lexer::LexComment() {
  pos_ += kLeftComment.size();
  size_t x = input_.find(kRightComment, pos_);
  if (x == std::string_view::npos) return Errorf("unclosed comment");
  pos_ = x + kRightComment.size();
  bool delim, trim;
  AtRightDelim(&delim, &trim);
  if (!delim) return Errorf("comment ends before closing delimiter");
  line_ += static_cast<int>(std::count(input_.begin() + start_, input_.begin() + pos_, '\n'));
  ThisItem(ItemType::kComment);  // comments are dropped, but the item bookkeeping still runs
  if (trim) pos_ += kTrimMarkerLen;
  pos_ += kRightDelim.size();
  if (trim) pos_ += LeftTrimLength(input_.substr(pos_));
  Ignore();
  return State::kText;
}

Lexer::State Lexer::LexRightDelim() {
  bool delim, trim;
  AtRightDelim(&delim, &trim);
  if (trim) {
    pos_ += kTrimMarkerLen;
    Ignore();
  }
  pos_ += kRightDelim.size();
  Item i = ThisItem(ItemType::kRightDelim);
  if (trim) {
    pos_ += LeftTrimLength(input_.substr(pos_));
    Ignore();
  }
  inside_action_ = false;
  return EmitItem(i);
}

Lexer::State Lexer::LexInsideAction() {
  bool delim, trim;
  AtRightDelim(&delim, &trim);
  if (delim) {
    if (paren_depth_ == 0) return State::kRightDelim;
    return Errorf("unclosed left paren");
  }
  int32_t r = NextRune();
  if (r == unicode::kEof) return Errorf("unclosed action");
  if (IsSpace(r)) {
    Backup();  // keep the space in case it starts " -}}"
    return State::kSpace;
  }
  switch (r) {
    case '=':
      return Emit(ItemType::kAssign);
    case ':':
      if (NextRune() != '=') return Errorf("expected :=");
      return Emit(ItemType::kDeclare);
    case '|':
      return Emit(ItemType::kPipe);
    case '"':
      return State::kQuote;
    case '`':
      return State::kRawQuote;
    case '$':
      return State::kVariable;
    case '\'':
      return State::kChar;
    case '(':
      ++paren_depth_;
      return Emit(ItemType::kLeftParen);
    case ')':
      // An unmatched paren is still handed to the parser, which names it in its context
      // (unexpected ")" in command); the scan ends after it.
      if (--paren_depth_ < 0) unmatched_paren_ = true;
      return Emit(ItemType::kRightParen);
    default:
      break;
  }
  if (r == '.') {
    // ".field" unless a digit follows, in which case the dot starts a number.
    if (pos_ < input_.size()) {
      char c = input_[pos_];
      if (c < '0' || c > '9') return State::kField;
    }
    Backup();
    return State::kNumber;
  }
  if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
    Backup();
    return State::kNumber;
  }
  if (IsAlphaNumeric(r)) {
    Backup();
    return State::kIdentifier;
  }
  if (r < 0x80 && r >= 0x20 && r < 0x7F) return Emit(ItemType::kChar);
  return Errorf("unrecognized character in action: " + FormatRuneU(static_cast<char32_t>(r)));
}

Lexer::State Lexer::LexSpace() {
  int num_spaces = 0;
  for (;;) {
    int32_t r = Peek();
    if (!IsSpace(r)) break;
    NextRune();
    ++num_spaces;
  }
  // A trim-marked closing delimiter starts with a space: leave it for LexRightDelim.
  if (HasRightTrimMarker(input_.substr(pos_ - 1)) &&
      input_.substr(pos_ - 1 + kTrimMarkerLen).starts_with(kRightDelim)) {
    Backup();
    if (num_spaces == 1) return State::kRightDelim;
  }
  return Emit(ItemType::kSpace);
}

Lexer::State Lexer::LexIdentifier() {
  for (;;) {
    int32_t r = NextRune();
    if (IsAlphaNumeric(r)) continue;
    Backup();
    std::string_view word = input_.substr(start_, pos_ - start_);
    if (!AtTerminator()) return Errorf("bad character " + FormatRuneU(static_cast<char32_t>(r)));
    ItemType kw = Keyword(word);
    if (kw > ItemType::kKeyword) return Emit(kw);
    if (word[0] == '.') return Emit(ItemType::kField);
    if (word == "true" || word == "false") return Emit(ItemType::kBool);
    return Emit(ItemType::kIdentifier);
  }
}

Lexer::State Lexer::LexVariable() {
  if (AtTerminator()) return Emit(ItemType::kVariable);
  return LexFieldOrVariable(ItemType::kVariable);
}

Lexer::State Lexer::LexFieldOrVariable(ItemType type) {
  if (AtTerminator()) {
    return Emit(type == ItemType::kVariable ? ItemType::kVariable : ItemType::kDot);
  }
  int32_t r;
  for (;;) {
    r = NextRune();
    if (!IsAlphaNumeric(r)) {
      Backup();
      break;
    }
  }
  if (!AtTerminator()) return Errorf("bad character " + FormatRuneU(static_cast<char32_t>(r)));
  return Emit(type);
}

bool Lexer::AtTerminator() {
  int32_t r = Peek();
  if (IsSpace(r)) return true;
  switch (r) {
    case unicode::kEof:
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
      return true;
    default:
      return input_.substr(pos_).starts_with(kRightDelim);
  }
}

Lexer::State Lexer::LexChar() {
  for (;;) {
    int32_t r = NextRune();
    if (r == '\\') {
      int32_t e = NextRune();
      if (e != unicode::kEof && e != '\n') continue;
      return Errorf("unterminated character constant");
    }
    if (r == unicode::kEof || r == '\n') return Errorf("unterminated character constant");
    if (r == '\'') break;
  }
  return Emit(ItemType::kCharConstant);
}

Lexer::State Lexer::LexNumber() {
  if (!ScanNumber()) {
    return Errorf("bad number syntax: " + Quote(input_.substr(start_, pos_ - start_)));
  }
  int32_t sign = Peek();
  if (sign == '+' || sign == '-') {
    // Complex: 1+2i, no spaces, must end in 'i'.
    if (!ScanNumber() || input_[pos_ - 1] != 'i') {
      return Errorf("bad number syntax: " + Quote(input_.substr(start_, pos_ - start_)));
    }
    return Emit(ItemType::kComplex);
  }
  return Emit(ItemType::kNumber);
}

bool Lexer::ScanNumber() {
  Accept("+-");
  std::string_view digits = "0123456789_";
  if (Accept("0")) {
    // A leading 0 does not mean octal in floats.
    if (Accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
    } else if (Accept("oO")) {
      digits = "01234567_";
    } else if (Accept("bB")) {
      digits = "01_";
    }
  }
  AcceptRun(digits);
  if (Accept(".")) AcceptRun(digits);
  if (digits.size() == 10 + 1 && Accept("eE")) {
    Accept("+-");
    AcceptRun("0123456789_");
  }
  if (digits.size() == 16 + 6 + 1 && Accept("pP")) {
    Accept("+-");
    AcceptRun("0123456789_");
  }
  Accept("i");
  if (IsAlphaNumeric(Peek())) {
    NextRune();
    return false;
  }
  return true;
}

Lexer::State Lexer::LexQuote() {
  for (;;) {
    int32_t r = NextRune();
    if (r == '\\') {
      int32_t e = NextRune();
      if (e != unicode::kEof && e != '\n') continue;
      return Errorf("unterminated quoted string");
    }
    if (r == unicode::kEof || r == '\n') return Errorf("unterminated quoted string");
    if (r == '"') break;
  }
  return Emit(ItemType::kString);
}

Lexer::State Lexer::LexRawQuote() {
  for (;;) {
    int32_t r = NextRune();
    if (r == unicode::kEof) return Errorf("unterminated raw quoted string");
    if (r == '`') break;
  }
  return Emit(ItemType::kRawString);
}

}  // namespace tmpl

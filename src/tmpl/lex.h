// Template scanner: splits template text into items (text runs, delimiters, words inside
// actions). It runs on demand, one item per Next call; an error item ends the scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl {

enum class ItemType : uint8_t {
  kError,
  kBool,
  kChar,  // printable ASCII punctuation inside an action, e.g. ','
  kCharConstant,
  kComment,
  kComplex,
  kAssign,   // '='
  kDeclare,  // ':='
  kEof,
  kField,       // .Alphanumeric
  kIdentifier,  // alphanumeric word not starting with '.'
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,  // $ or $name
  // Keywords follow.
  kKeyword,
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Item {
  ItemType type = ItemType::kEof;
  int pos = 0;           // byte offset in the template text
  std::string_view val;  // view into the text, or the error message (owned by the lexer)
  int line = 1;          // line of the item's first byte
};

// Go-style rendering of an item in parse errors: EOF, <keyword>, or the quoted text.
std::string ItemString(const Item& item);

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}
  Item Next();

 private:
  // Scanner states; each state function returns the next one, kDone once an item is ready.
  enum class State : uint8_t {
    kDone,
    kText,
    kLeftDelim,
    kComment,
    kRightDelim,
    kInsideAction,
    kSpace,
    kIdentifier,
    kField,
    kVariable,
    kChar,
    kNumber,
    kQuote,
    kRawQuote,
  };

  int32_t NextRune();
  int32_t Peek();
  void Backup();
  Item ThisItem(ItemType t);
  State Emit(ItemType t);
  State EmitItem(const Item& item);
  void Ignore();
  bool Accept(std::string_view valid);
  void AcceptRun(std::string_view valid);
  State Errorf(std::string msg);
  bool AtTerminator();
  void AtRightDelim(bool* delim, bool* trim) const;
  bool ScanNumber();

  State LexText();
  State LexLeftDelim();
  State LexComment();
  State LexRightDelim();
  State LexInsideAction();
  State LexSpace();
  State LexIdentifier();
  State LexFieldOrVariable(ItemType type);
  State LexVariable();
  State LexChar();
  State LexNumber();
  State LexQuote();
  State LexRawQuote();

  std::string_view input_;
  size_t pos_ = 0;
  size_t start_ = 0;
  bool at_eof_ = false;
  int paren_depth_ = 0;
  bool unmatched_paren_ = false;  // the last item was a ')' without its '('
  int line_ = 1;
  int start_line_ = 1;
  bool inside_action_ = false;
  Item item_;
  std::string error_;  // storage for the text of the error item
};

}  // namespace tmpl

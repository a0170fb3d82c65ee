#include "tmpl/parse.h"

#include <algorithm>
#include <complex>

#include "base/stack.h"
#include "tmpl/lex.h"
#include "tmpl/strconv.h"

namespace tmpl {

namespace {

struct ParseError {
  std::string message;
};

// State shared by the parsers of all trees of one text.
struct Shared {
  std::string_view name;  // name of the top-level template, used in error texts
  std::string_view text;
  Lexer lexer;
  Arena* arena;
  TreeSet* trees;
  int control_depth = 0;
};

bool LookupBuiltin(std::string_view name, Builtin* out) {
  static constexpr std::pair<std::string_view, Builtin> kFuncs[] = {
      {"and", Builtin::kAnd},
      {"call", Builtin::kCall},
      {"html", Builtin::kHtml},
      {"index", Builtin::kIndex},
      {"slice", Builtin::kSlice},
      {"js", Builtin::kJs},
      {"len", Builtin::kLen},
      {"not", Builtin::kNot},
      {"or", Builtin::kOr},
      {"print", Builtin::kPrint},
      {"printf", Builtin::kPrintf},
      {"println", Builtin::kPrintln},
      {"urlquery", Builtin::kUrlquery},
      {"eq", Builtin::kEq},
      {"ge", Builtin::kGe},
      {"gt", Builtin::kGt},
      {"le", Builtin::kLe},
      {"lt", Builtin::kLt},
      {"ne", Builtin::kNe},
  };
  for (const auto& [n, f] : kFuncs) {
    if (n == name) {
      *out = f;
      return true;
    }
  }
  return false;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// Parser for one tree; nested {{define}} and {{block}} bodies get parsers of their own that
// read from the same lexer.
class TreeParser {
 public:
  TreeParser(Shared& sh, Tree* tree) : sh_(sh), tree_(tree) { vars_.push_back("$"); }

  void ParseTop();
  void ParseDefinition();

 private:
  [[noreturn]] void Errorf(std::string msg) {
    throw ParseError{"template: " + std::string(sh_.name) + ":" + std::to_string(token_[0].line) +
                     ": " + msg};
  }
  [[noreturn]] void Unexpected(const Item& token, std::string_view context);

  Item Next() {
    if (peek_count_ > 0) {
      --peek_count_;
    } else {
      token_[0] = sh_.lexer.Next();
    }
    return token_[peek_count_];
  }
  void Backup() { ++peek_count_; }
  void Backup2(const Item& t1) {
    token_[1] = t1;
    peek_count_ = 2;
  }
  void Backup3(const Item& t2, const Item& t1) {
    token_[1] = t1;
    token_[2] = t2;
    peek_count_ = 3;
  }
  Item Peek() {
    if (peek_count_ > 0) return token_[peek_count_ - 1];
    peek_count_ = 1;
    token_[0] = sh_.lexer.Next();
    return token_[0];
  }
  Item NextNonSpace() {
    Item t;
    do {
      t = Next();
    } while (t.type == ItemType::kSpace);
    return t;
  }
  Item PeekNonSpace() {
    Item t = NextNonSpace();
    Backup();
    return t;
  }
  Item Expect(ItemType expected, std::string_view context) {
    Item t = NextNonSpace();
    if (t.type != expected) Unexpected(t, context);
    return t;
  }

  void Add();
  std::pair<ListNode*, Node*> ItemList();
  Node* TextOrAction();
  Node* Action();
  Node* BreakControl(int pos, int line, bool is_break);
  PipeNode* Pipeline(std::string_view context, ItemType end);
  void CheckPipeline(PipeNode* pipe, std::string_view context);
  BranchNode* ParseControl(NodeType type, std::string_view context);
  Node* IfControl() { return ParseControl(NodeType::kIf, "if"); }
  Node* RangeControl() { return ParseControl(NodeType::kRange, "range"); }
  Node* WithControl() { return ParseControl(NodeType::kWith, "with"); }
  Node* EndControl() { return sh_.arena->New<EndNode>(Expect(ItemType::kRightDelim, "end").pos); }
  Node* ElseControl();
  Node* BlockControl();
  Node* TemplateControl();
  std::string ParseTemplateName(const Item& token, std::string_view context);
  CommandNode* Command();
  Node* Operand();
  Node* Term();
  Node* UseVar(int pos, std::string_view name);
  NumberNode* NewNumber(int pos, std::string_view text, ItemType type);

  Shared& sh_;
  Tree* tree_;
  Item token_[3];
  int peek_count_ = 0;
  std::vector<std::string_view> vars_;  // declared variables, views into the text
  int action_line_ = 0;
  int range_depth_ = 0;
  int paren_depth_ = 0;
};

// Counts one level of control-structure nesting for the lifetime of the object.
class ControlDepth {
 public:
  explicit ControlDepth(Shared& sh) : sh_(sh) { ++sh_.control_depth; }
  ~ControlDepth() { --sh_.control_depth; }
  ControlDepth(const ControlDepth&) = delete;
  ControlDepth& operator=(const ControlDepth&) = delete;

 private:
  Shared& sh_;
};

void TreeParser::Unexpected(const Item& token, std::string_view context) {
  if (token.type == ItemType::kError) {
    std::string extra;
    if (action_line_ != 0 && action_line_ != token.line) {
      extra = " in action started at " + std::string(sh_.name) + ":" + std::to_string(action_line_);
      if (token.val.ends_with(" action"))
        extra = extra.substr(std::string_view(" in action").size());
    }
    Errorf(std::string(token.val) + extra);
  }
  Errorf("unexpected " + ItemString(token) + " in " + std::string(context));
}

void TreeParser::Add() {
  auto it = sh_.trees->find(tree_->name);
  if (it == sh_.trees->end() || IsEmptyTree(it->second->root)) {
    (*sh_.trees)[tree_->name] = tree_;
    return;
  }
  if (!IsEmptyTree(tree_->root)) {
    Errorf("template: multiple definition of template " + Quote(tree_->name));
  }
}

void TreeParser::ParseTop() {
  tree_->root = sh_.arena->New<ListNode>(Peek().pos);
  while (Peek().type != ItemType::kEof) {
    if (Peek().type == ItemType::kLeftDelim) {
      Item delim = Next();
      if (NextNonSpace().type == ItemType::kDefine) {
        Tree* def = sh_.arena->NewTree("definition");
        TreeParser p(sh_, def);
        p.ParseDefinition();
        continue;
      }
      Backup2(delim);
    }
    Node* n = TextOrAction();
    if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
      Errorf("unexpected " + NodeString(n));
    }
    tree_->root->nodes.push_back(n);
  }
  Add();
}

void TreeParser::ParseDefinition() {
  constexpr std::string_view kContext = "define clause";
  Item name = NextNonSpace();
  if (name.type != ItemType::kString && name.type != ItemType::kRawString) {
    Unexpected(name, kContext);
  }
  std::optional<std::string> unquoted = Unquote(name.val);
  if (!unquoted) Errorf("invalid syntax");
  tree_->name = *unquoted;
  Expect(ItemType::kRightDelim, kContext);
  // A definition stands at the top level: its body nests from 0, as the text outside does.
  auto [root, end] = ItemList();
  tree_->root = root;
  if (end->type != NodeType::kEnd) {
    Errorf("unexpected " + NodeString(end) + " in " + std::string(kContext));
  }
  Add();
}

std::pair<ListNode*, Node*> TreeParser::ItemList() {
  if (sh_.control_depth > kMaxControlDepth) Errorf("max nesting depth exceeded");
  return base::GrowStack([&]() -> std::pair<ListNode*, Node*> {
    ListNode* list = sh_.arena->New<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().type != ItemType::kEof) {
      Node* n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) return {list, n};
      list->nodes.push_back(n);
    }
    Errorf("unexpected EOF");
  });
}

Node* TreeParser::TextOrAction() {
  Item token = NextNonSpace();
  switch (token.type) {
    case ItemType::kText:
      return sh_.arena->New<TextNode>(token.pos, token.val);
    case ItemType::kLeftDelim: {
      action_line_ = token.line;
      Node* n = Action();
      action_line_ = 0;
      return n;
    }
    case ItemType::kComment:
      return sh_.arena->New<CommentNode>(token.pos);
    default:
      Unexpected(token, "input");
  }
}

Node* TreeParser::Action() {
  Item token = NextNonSpace();
  switch (token.type) {
    case ItemType::kBlock:
      return BlockControl();
    case ItemType::kBreak:
      return BreakControl(token.pos, token.line, true);
    case ItemType::kContinue:
      return BreakControl(token.pos, token.line, false);
    case ItemType::kElse:
      return ElseControl();
    case ItemType::kEnd:
      return EndControl();
    case ItemType::kIf:
      return IfControl();
    case ItemType::kRange:
      return RangeControl();
    case ItemType::kTemplate:
      return TemplateControl();
    case ItemType::kWith:
      return WithControl();
    default:
      break;
  }
  Backup();
  token = Peek();
  // Variables declared here persist until the enclosing {{end}}.
  PipeNode* pipe = Pipeline("command", ItemType::kRightDelim);
  return sh_.arena->New<ActionNode>(token.pos, token.line, pipe);
}

Node* TreeParser::BreakControl(int pos, int line, bool is_break) {
  std::string_view word = is_break ? "{{break}}" : "{{continue}}";
  Item token = NextNonSpace();
  if (token.type != ItemType::kRightDelim) Unexpected(token, word);
  if (range_depth_ == 0) Errorf(std::string(word) + " outside {{range}}");
  if (is_break) return sh_.arena->New<BreakNode>(pos, line);
  return sh_.arena->New<ContinueNode>(pos, line);
}

PipeNode* TreeParser::Pipeline(std::string_view context, ItemType end) {
  Item token = PeekNonSpace();
  PipeNode* pipe = sh_.arena->New<PipeNode>(token.pos, token.line);
decls:
  if (Item v = PeekNonSpace(); v.type == ItemType::kVariable) {
    Next();
    // "$x foo" vs "$x := foo": look past the space to decide, pushing back if needed.
    Item token_after_variable = Peek();
    Item next = PeekNonSpace();
    if (next.type == ItemType::kAssign || next.type == ItemType::kDeclare) {
      pipe->is_assign = next.type == ItemType::kAssign;
      NextNonSpace();
      pipe->decl.push_back(sh_.arena->New<VariableNode>(v.pos, Split(v.val, '.')));
      vars_.push_back(v.val);
    } else if (next.type == ItemType::kChar && next.val == ",") {
      NextNonSpace();
      pipe->decl.push_back(sh_.arena->New<VariableNode>(v.pos, Split(v.val, '.')));
      vars_.push_back(v.val);
      if (context == "range" && pipe->decl.size() < 2) {
        ItemType t = PeekNonSpace().type;
        if (t == ItemType::kVariable || t == ItemType::kRightDelim || t == ItemType::kRightParen) {
          goto decls;  // the second variable of a range
        }
        Errorf("range can only initialize variables");
      }
      Errorf("too many declarations in " + std::string(context));
    } else if (token_after_variable.type == ItemType::kSpace) {
      Backup3(v, token_after_variable);
    } else {
      Backup2(v);
    }
  }
  for (;;) {
    Item t = NextNonSpace();
    if (t.type == end) {
      CheckPipeline(pipe, context);
      return pipe;
    }
    switch (t.type) {
      case ItemType::kBool:
      case ItemType::kCharConstant:
      case ItemType::kComplex:
      case ItemType::kDot:
      case ItemType::kField:
      case ItemType::kIdentifier:
      case ItemType::kNumber:
      case ItemType::kNil:
      case ItemType::kRawString:
      case ItemType::kString:
      case ItemType::kVariable:
      case ItemType::kLeftParen:
        Backup();
        pipe->cmds.push_back(Command());
        break;
      default:
        Unexpected(t, context);
    }
  }
}

void TreeParser::CheckPipeline(PipeNode* pipe, std::string_view context) {
  if (pipe->cmds.empty()) Errorf("missing value for " + std::string(context));
  for (size_t i = 1; i < pipe->cmds.size(); ++i) {
    switch (pipe->cmds[i]->args[0]->type) {
      case NodeType::kBool:
      case NodeType::kDot:
      case NodeType::kNil:
      case NodeType::kNumber:
      case NodeType::kString:
        Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
      default:
        break;
    }
  }
}

BranchNode* TreeParser::ParseControl(NodeType type, std::string_view context) {
  size_t nvars = vars_.size();
  ControlDepth depth(sh_);
  BranchNode* first = nullptr;
  ListNode* pending = nullptr;  // the else list that the next arm of a chain goes into
  for (;;) {
    PipeNode* pipe = Pipeline(context, ItemType::kRightDelim);
    if (type == NodeType::kRange) ++range_depth_;
    auto [list, next] = ItemList();
    if (type == NodeType::kRange) --range_depth_;
    ListNode* else_list = nullptr;
    // "{{else if ...}}" left the keyword pending: the arm is an if nested in the else list,
    // whose {{end}} also closes this one. The arms are read in this loop, not by recursion, and
    // the whole chain is one level of nesting; the variables of every arm stay visible to the
    // later arms until that {{end}}.
    bool chained = false;
    if (next->type == NodeType::kElse) {
      if (type == NodeType::kIf && Peek().type == ItemType::kIf) {
        Next();
        else_list = sh_.arena->New<ListNode>(next->pos);
        chained = true;
      } else {
        auto [el, next2] = ItemList();
        else_list = el;
        if (next2->type != NodeType::kEnd) Errorf("expected end; found " + NodeString(next2));
      }
    }
    auto* branch = sh_.arena->New<BranchNode>(type, pipe->pos, pipe->line, pipe, list, else_list);
    if (pending == nullptr) {
      first = branch;
    } else {
      pending->nodes.push_back(branch);
    }
    if (!chained) break;
    pending = else_list;
  }
  vars_.resize(nvars);
  return first;
}

Node* TreeParser::ElseControl() {
  // "{{else if ...}}" is the only chained form; "{{else with ...}}" is an error.
  Item peek = PeekNonSpace();
  if (peek.type == ItemType::kIf) {
    return sh_.arena->New<ElseNode>(peek.pos, peek.line);
  }
  Item token = Expect(ItemType::kRightDelim, "else");
  return sh_.arena->New<ElseNode>(token.pos, token.line);
}

Node* TreeParser::BlockControl() {
  constexpr std::string_view kContext = "block clause";
  Item token = NextNonSpace();
  std::string name = ParseTemplateName(token, kContext);
  PipeNode* pipe = Pipeline(kContext, ItemType::kRightDelim);
  Tree* block = sh_.arena->NewTree(name);
  {
    TreeParser p(sh_, block);
    ControlDepth depth(sh_);
    auto [root, end] = p.ItemList();
    block->root = root;
    if (end->type != NodeType::kEnd) {
      Errorf("unexpected " + NodeString(end) + " in " + std::string(kContext));
    }
    p.Add();
  }
  return sh_.arena->New<TemplateNode>(token.pos, token.line, name, pipe);
}

Node* TreeParser::TemplateControl() {
  constexpr std::string_view kContext = "template clause";
  Item token = NextNonSpace();
  std::string name = ParseTemplateName(token, kContext);
  PipeNode* pipe = nullptr;
  if (NextNonSpace().type != ItemType::kRightDelim) {
    Backup();
    pipe = Pipeline(kContext, ItemType::kRightDelim);
  }
  return sh_.arena->New<TemplateNode>(token.pos, token.line, std::move(name), pipe);
}

std::string TreeParser::ParseTemplateName(const Item& token, std::string_view context) {
  if (token.type == ItemType::kString || token.type == ItemType::kRawString) {
    std::optional<std::string> s = Unquote(token.val);
    if (!s) Errorf("invalid syntax");
    return *s;
  }
  Unexpected(token, context);
}

CommandNode* TreeParser::Command() {
  CommandNode* cmd = sh_.arena->New<CommandNode>(PeekNonSpace().pos);
  for (;;) {
    PeekNonSpace();  // skip leading spaces
    if (Node* operand = Operand()) cmd->args.push_back(operand);
    Item token = Next();
    switch (token.type) {
      case ItemType::kSpace:
        continue;
      case ItemType::kRightDelim:
      case ItemType::kRightParen:
        Backup();
        break;
      case ItemType::kPipe:
        break;
      default:
        Unexpected(token, "operand");
    }
    break;
  }
  if (cmd->args.empty()) Errorf("empty command");
  return cmd;
}

Node* TreeParser::Operand() {
  Node* node = Term();
  if (node == nullptr) return nullptr;
  if (Peek().type == ItemType::kField) {
    ChainNode* chain = sh_.arena->New<ChainNode>(Peek().pos, node);
    while (Peek().type == ItemType::kField) chain->field.push_back(Next().val.substr(1));
    // Fields after a field or a variable extend it; after a literal they are an error.
    switch (node->type) {
      case NodeType::kField: {
        std::vector<std::string_view> idents = static_cast<FieldNode*>(node)->ident;
        idents.insert(idents.end(), chain->field.begin(), chain->field.end());
        return sh_.arena->New<FieldNode>(chain->pos, std::move(idents));
      }
      case NodeType::kVariable: {
        std::vector<std::string_view> idents = static_cast<VariableNode*>(node)->ident;
        idents.insert(idents.end(), chain->field.begin(), chain->field.end());
        return sh_.arena->New<VariableNode>(chain->pos, std::move(idents));
      }
      case NodeType::kBool:
      case NodeType::kString:
      case NodeType::kNumber:
      case NodeType::kNil:
      case NodeType::kDot:
        Errorf("unexpected . after term " + Quote(NodeString(node)));
      default:
        return chain;
    }
  }
  return node;
}

Node* TreeParser::Term() {
  Item token = NextNonSpace();
  switch (token.type) {
    case ItemType::kIdentifier: {
      Builtin f;
      if (!LookupBuiltin(token.val, &f)) {
        Errorf("function " + Quote(token.val) + " not defined");
      }
      return sh_.arena->New<IdentifierNode>(token.pos, token.val, f);
    }
    case ItemType::kDot:
      return sh_.arena->New<DotNode>(token.pos);
    case ItemType::kNil:
      return sh_.arena->New<NilNode>(token.pos);
    case ItemType::kVariable:
      return UseVar(token.pos, token.val);
    case ItemType::kField:
      return sh_.arena->New<FieldNode>(token.pos, Split(token.val.substr(1), '.'));
    case ItemType::kBool:
      return sh_.arena->New<BoolNode>(token.pos, token.val == "true");
    case ItemType::kCharConstant:
    case ItemType::kComplex:
    case ItemType::kNumber:
      return NewNumber(token.pos, token.val, token.type);
    case ItemType::kLeftParen: {
      if (paren_depth_ >= kMaxParenDepth) Errorf("max expression depth exceeded");
      ++paren_depth_;
      PipeNode* pipe = base::GrowStack(
          [&] { return Pipeline("parenthesized pipeline", ItemType::kRightParen); });
      --paren_depth_;
      return pipe;
    }
    case ItemType::kString:
    case ItemType::kRawString: {
      std::optional<std::string> s = Unquote(token.val);
      if (!s) Errorf("invalid syntax");
      return sh_.arena->New<StringNode>(token.pos, token.val, std::move(*s));
    }
    default:
      Backup();
      return nullptr;
  }
}

Node* TreeParser::UseVar(int pos, std::string_view name) {
  auto* v = sh_.arena->New<VariableNode>(pos, Split(name, '.'));
  if (std::find(vars_.begin(), vars_.end(), v->ident[0]) == vars_.end()) {
    Errorf("undefined variable " + Quote(v->ident[0]));
  }
  return v;
}

// A complex literal read the way fmt.Sscan reads one: a float token, the sign of the imaginary
// part, a second float token and "i"; then each token converted by strconv. Errors are Sscan's:
// "syntax error scanning complex number" when the tokens do not fit, else the conversion's.
struct ComplexScan {
  std::complex<double> value;
  std::string error;  // empty on success
};

// fmt's conversion of one float token. fmt splits a token with a binary exponent 'p' into the
// mantissa before it, for ParseFloat, and a decimal exponent; from a template such a mantissa is
// always hexadecimal without its exponent, which ParseFloat refuses. Errors name the whole token.
double ConvertFloat(std::string_view token, std::string* error) {
  const size_t p = token.find('p');
  FloatResult f = ParseFloat(token.substr(0, p));
  if (p != std::string_view::npos && f.err == NumError::kNone) f.err = NumError::kSyntax;
  if (f.err != NumError::kNone) {
    *error = "strconv.ParseFloat: parsing " + Quote(token) + ": " +
             (f.err == NumError::kRange ? "value out of range" : "invalid syntax");
  }
  return f.value;
}

ComplexScan ScanComplex(std::string_view text) {
  size_t i = 0;
  auto accept = [&](std::string_view set) {
    if (i < text.size() && set.find(text[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  };
  // fmt's floatToken, quirks included: the letters of "nan" and "inf" are taken as far as they
  // match.
  auto float_token = [&] {
    const size_t start = i;
    if (accept("nN") && accept("aA") && accept("nN")) return text.substr(start, i - start);
    accept("+-");
    if (accept("iI") && accept("nN") && accept("fF")) return text.substr(start, i - start);
    std::string_view digits = "0123456789_";
    std::string_view exp = "eEpP";
    if (accept("0") && accept("xX")) {
      digits = "0123456789aAbBcCdDeEfF_";
      exp = "pP";
    }
    while (accept(digits)) {
    }
    if (accept(".")) {
      while (accept(digits)) {
      }
    }
    if (accept(exp)) {
      accept("+-");
      while (accept("0123456789_")) {
      }
    }
    return text.substr(start, i - start);
  };
  ComplexScan r;
  std::string_view real = float_token();
  const size_t sign = i;
  if (!accept("+-")) return {{}, "syntax error scanning complex number"};
  float_token();  // the sign belongs to the imaginary token
  std::string_view imag = text.substr(sign, i - sign);
  if (!accept("i")) return {{}, "syntax error scanning complex number"};
  double re = ConvertFloat(real, &r.error);
  if (!r.error.empty()) return r;
  double im = ConvertFloat(imag, &r.error);
  if (!r.error.empty()) return r;
  r.value = {re, im};
  return r;
}

void SimplifyComplex(NumberNode* n) {
  n->is_float = n->complex128.imag() == 0;
  if (n->is_float) {
    double f = n->complex128.real();
    n->float64 = f;
    n->is_int = f >= -9223372036854775808.0 && f < 9223372036854775808.0 &&
                static_cast<double>(static_cast<int64_t>(f)) == f;
    if (n->is_int) n->int64 = static_cast<int64_t>(f);
    n->is_uint =
        f >= 0 && f < 18446744073709551616.0 && static_cast<double>(static_cast<uint64_t>(f)) == f;
    if (n->is_uint) n->uint64 = static_cast<uint64_t>(f);
  }
}

NumberNode* TreeParser::NewNumber(int pos, std::string_view text, ItemType type) {
  auto* n = sh_.arena->New<NumberNode>(pos, text);
  if (type == ItemType::kCharConstant) {
    std::optional<UnquotedChar> c = UnquoteChar(text.substr(1), text[0]);
    if (!c) Errorf("invalid syntax");
    if (c->tail != "'") Errorf("malformed character constant: " + std::string(text));
    n->int64 = c->value;
    n->is_int = true;
    n->uint64 = c->value;
    n->is_uint = true;
    n->float64 = c->value;
    n->is_float = true;
    return n;
  }
  if (type == ItemType::kComplex) {
    ComplexScan c = ScanComplex(text);
    if (!c.error.empty()) Errorf(std::move(c.error));
    n->is_complex = true;
    n->complex128 = c.value;
    SimplifyComplex(n);
    return n;
  }
  if (!text.empty() && text.back() == 'i') {
    FloatResult f = ParseFloat(text.substr(0, text.size() - 1));
    if (f.err == NumError::kNone) {
      n->is_complex = true;
      n->complex128 = {0, f.value};
      SimplifyComplex(n);
      return n;
    }
  }
  IntResult u = ParseUint(text);
  if (u.err == NumError::kNone) {
    n->is_uint = true;
    n->uint64 = u.value;
  }
  IntResult i = ParseInt(text);
  if (i.err == NumError::kNone) {
    n->is_int = true;
    n->int64 = static_cast<int64_t>(i.value);
    if (n->int64 == 0) {
      n->is_uint = true;  // "-0"
      n->uint64 = u.value;
    }
  }
  if (n->is_int) {
    n->is_float = true;
    n->float64 = static_cast<double>(n->int64);
  } else if (n->is_uint) {
    n->is_float = true;
    n->float64 = static_cast<double>(n->uint64);
  } else {
    FloatResult f = ParseFloat(text);
    if (f.err == NumError::kNone) {
      // A float without '.', exponent or 'p' that still failed as an integer is too big.
      if (text.find_first_of(".eEpP") == std::string_view::npos) {
        Errorf("integer overflow: " + Quote(text));
      }
      n->is_float = true;
      n->float64 = f.value;
      double v = f.value;
      if (v >= -9223372036854775808.0 && v < 9223372036854775808.0 &&
          static_cast<double>(static_cast<int64_t>(v)) == v) {
        n->is_int = true;
        n->int64 = static_cast<int64_t>(v);
      }
      if (v >= 0 && v < 18446744073709551616.0 &&
          static_cast<double>(static_cast<uint64_t>(v)) == v) {
        n->is_uint = true;
        n->uint64 = static_cast<uint64_t>(v);
      }
    }
  }
  if (!n->is_int && !n->is_uint && !n->is_float) {
    Errorf("illegal number syntax: " + Quote(text));
  }
  return n;
}

}  // namespace

bool ParseTemplates(std::string_view name, std::string_view text, Arena& arena, TreeSet& trees,
                    std::string* error) {
  Shared sh{name, text, Lexer(text), &arena, &trees};
  try {
    Tree* main = arena.NewTree(std::string(name));
    TreeParser p(sh, main);
    p.ParseTop();
    return true;
  } catch (const ParseError& e) {
    *error = e.message;
    trees.clear();
    return false;
  }
}

}  // namespace tmpl

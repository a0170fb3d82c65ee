// Parse tree of a template. Nodes are owned by the Template that parsed them (an arena) and
// refer to each other with plain pointers. String forms (WriteNode) reproduce the canonical
// text that execution errors quote in "at <...>".
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl {

enum class NodeType : uint8_t {
  kText,
  kAction,
  kBool,
  kChain,
  kCommand,
  kDot,
  kElse,  // parser only
  kEnd,   // parser only
  kField,
  kIdentifier,
  kIf,
  kList,
  kNil,
  kNumber,
  kPipe,
  kRange,
  kString,
  kTemplate,
  kVariable,
  kWith,
  kComment,
  kBreak,
  kContinue,
};

// The built-in functions; the only functions a template can call.
enum class Builtin : uint8_t {
  kAnd,
  kCall,
  kHtml,
  kIndex,
  kSlice,
  kJs,
  kLen,
  kNot,
  kOr,
  kPrint,
  kPrintf,
  kPrintln,
  kUrlquery,
  kEq,
  kGe,
  kGt,
  kLe,
  kLt,
  kNe,
};

struct Node {
  Node(NodeType t, int p) : type(t), pos(p) {}
  virtual ~Node() = default;
  NodeType type;
  int pos;  // byte offset in the template text
};

struct ListNode;
struct PipeNode;

struct TextNode : Node {
  TextNode(int p, std::string_view t) : Node(NodeType::kText, p), text(t) {}
  std::string_view text;  // view into the template text
};

struct CommentNode : Node {
  explicit CommentNode(int p) : Node(NodeType::kComment, p) {}
};

struct VariableNode : Node {
  VariableNode(int p, std::vector<std::string_view> i)
      : Node(NodeType::kVariable, p), ident(std::move(i)) {}
  std::vector<std::string_view> ident;  // "$x" then field names (views into the text)
};

struct CommandNode : Node {
  explicit CommandNode(int p) : Node(NodeType::kCommand, p) {}
  std::vector<Node*> args;
};

struct PipeNode : Node {
  PipeNode(int p, int l) : Node(NodeType::kPipe, p), line(l) {}
  int line;
  bool is_assign = false;
  std::vector<VariableNode*> decl;
  std::vector<CommandNode*> cmds;
};

struct ActionNode : Node {
  ActionNode(int p, int l, PipeNode* pp) : Node(NodeType::kAction, p), line(l), pipe(pp) {}
  int line;
  PipeNode* pipe;
};

struct IdentifierNode : Node {
  IdentifierNode(int p, std::string_view i, Builtin f)
      : Node(NodeType::kIdentifier, p), ident(i), func(f) {}
  std::string_view ident;
  Builtin func;
};

struct DotNode : Node {
  explicit DotNode(int p) : Node(NodeType::kDot, p) {}
};

struct NilNode : Node {
  explicit NilNode(int p) : Node(NodeType::kNil, p) {}
};

struct FieldNode : Node {
  FieldNode(int p, std::vector<std::string_view> i)
      : Node(NodeType::kField, p), ident(std::move(i)) {}
  std::vector<std::string_view> ident;  // field names without the dots
};

struct ChainNode : Node {
  ChainNode(int p, Node* n) : Node(NodeType::kChain, p), node(n) {}
  Node* node;
  std::vector<std::string_view> field;
};

struct BoolNode : Node {
  BoolNode(int p, bool v) : Node(NodeType::kBool, p), value(v) {}
  bool value;
};

struct NumberNode : Node {
  NumberNode(int p, std::string_view t) : Node(NodeType::kNumber, p), text(t) {}
  bool is_int = false;
  bool is_uint = false;
  bool is_float = false;
  bool is_complex = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double float64 = 0;
  std::complex<double> complex128;
  std::string_view text;  // as written
};

struct StringNode : Node {
  StringNode(int p, std::string_view q, std::string t)
      : Node(NodeType::kString, p), quoted(q), text(std::move(t)) {}
  std::string_view quoted;  // as written, with quotes
  std::string text;         // unquoted
};

struct EndNode : Node {
  explicit EndNode(int p) : Node(NodeType::kEnd, p) {}
};

struct ElseNode : Node {
  ElseNode(int p, int l) : Node(NodeType::kElse, p), line(l) {}
  int line;
};

struct ListNode : Node {
  explicit ListNode(int p) : Node(NodeType::kList, p) {}
  std::vector<Node*> nodes;
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, int p, int l, PipeNode* pp, ListNode* li, ListNode* el)
      : Node(t, p), line(l), pipe(pp), list(li), else_list(el) {}
  int line;
  PipeNode* pipe;
  ListNode* list;
  ListNode* else_list;  // may be null
};

struct TemplateNode : Node {
  TemplateNode(int p, int l, std::string n, PipeNode* pp)
      : Node(NodeType::kTemplate, p), line(l), name(std::move(n)), pipe(pp) {}
  int line;
  std::string name;
  PipeNode* pipe;  // may be null
};

struct BreakNode : Node {
  BreakNode(int p, int l) : Node(NodeType::kBreak, p), line(l) {}
  int line;
};

struct ContinueNode : Node {
  ContinueNode(int p, int l) : Node(NodeType::kContinue, p), line(l) {}
  int line;
};

// Appends the canonical text of a node (Go's Node.String()).
void WriteNode(std::string& out, const Node* n);
std::string NodeString(const Node* n);

// Whether a tree holds nothing but white space and comments.
bool IsEmptyTree(const Node* n);

}  // namespace tmpl

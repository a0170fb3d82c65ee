#include "tmpl/exec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/gotype.h"
#include "base/stack.h"
#include "tmpl/fmt.h"
#include "tmpl/funcs.h"
#include "tmpl/strconv.h"

namespace tmpl {

namespace {

struct ExecError {
  std::string message;
};

// How a function parameter receives its argument (the Go parameter type).
enum class ArgType : uint8_t {
  kNone,    // no type: the value as it is (field chains)
  kValue,   // reflect.Value: the value with its static type
  kAny,     // interface{}: the dynamic value, nil for nil
  kString,  // string
};

std::string_view ArgTypeName(ArgType t) {
  switch (t) {
    case ArgType::kValue:
      return "reflect.Value";
    case ArgType::kAny:
      return base::GoTypeName(base::GoType::kInterface);
    case ArgType::kString:
      return base::GoTypeName(base::GoType::kString);
    case ArgType::kNone:
      break;
  }
  return "<nil>";
}

struct Signature {
  int num_in;     // number of parameters, the variadic one included
  bool variadic;  // the last parameter is variadic
  ArgType params[2];
};

Signature SignatureOf(Builtin f) {
  switch (f) {
    case Builtin::kAnd:
    case Builtin::kOr:
    case Builtin::kCall:
    case Builtin::kIndex:
    case Builtin::kSlice:
    case Builtin::kEq:
      return {2, true, {ArgType::kValue, ArgType::kValue}};
    case Builtin::kHtml:
    case Builtin::kJs:
    case Builtin::kUrlquery:
    case Builtin::kPrint:
    case Builtin::kPrintln:
      return {1, true, {ArgType::kAny, ArgType::kAny}};
    case Builtin::kPrintf:
      return {2, true, {ArgType::kString, ArgType::kAny}};
    case Builtin::kLen:
    case Builtin::kNot:
      return {1, false, {ArgType::kValue, ArgType::kValue}};
    case Builtin::kNe:
    case Builtin::kLt:
    case Builtin::kLe:
    case Builtin::kGt:
    case Builtin::kGe:
      return {2, false, {ArgType::kValue, ArgType::kValue}};
  }
  return {1, true, {ArgType::kAny, ArgType::kAny}};
}

bool CanBeNil(ArgType t) { return t == ArgType::kValue || t == ArgType::kAny; }

// The entry of a map under a key. Payload objects are mostly small, and a scan that compares
// lengths first beats the binary search of Object::Find on them; the answer is the same.
const json::Value* FindKey(const json::Object& m, std::string_view key) {
  if (m.size() > 16) return m.Find(key);
  for (const auto& [k, v] : m) {
    if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return &v;
  }
  return nullptr;
}

// One entry of the explicit walk stack: a list of nodes being executed, or a range loop
// between iterations. Template calls live here rather than on the C++ stack, so recursion is
// bounded by the depth limit alone.
struct Frame {
  enum class Type : uint8_t { kList, kRange };
  // What ending a list does.
  enum class OnEnd : uint8_t {
    kNothing,
    kPopVars,  // end of an if/with/else body: drop the variables declared since `mark`
    kReturn,   // end of a called template: restore the caller (its variable base is `mark`)
  };
  Type type;
  OnEnd on_end = OnEnd::kNothing;
  // kList: the {{else}} of a range. A {{break}} inside it ends that range statement, a
  // {{continue}} goes on to the enclosing loop.
  bool range_else = false;
  const ListNode* list = nullptr;     // kList
  const BranchNode* range = nullptr;  // kRange
  size_t idx = 0;                     // kList: next node; kRange: next element
  size_t mark = 0;                    // see OnEnd; kRange: mark before the body's variables
  size_t outer_mark = 0;              // kRange: mark before the range's own variables
  const Tree* saved_tree = nullptr;   // kReturn: the caller's template
  Value dot;                          // kList: dot; kRange: the collection
};

class State {
 public:
  State(const ExecInput& in, const ExecLimits& limits)
      : in_(in), limits_(limits), printing_{limits.max_output, in.options.exact_integers} {}

  void Run();
  std::string& out() { return out_; }

 private:
  // --- errors and bookkeeping ---
  [[noreturn]] void Errorf(const std::string& msg);
  void At(const Node* n) { node_ = n; }
  // The limits are this engine's own; their errors name no node, whose text could be huge.
  void Charge(uint64_t units) {
    steps_ += units;
    if (steps_ > limits_.max_steps) {
      node_ = nullptr;
      Errorf("execution exceeds the limit of " + std::to_string(limits_.max_steps) + " steps");
    }
  }
  void Write(std::string_view s) {
    if (out_.size() + s.size() > limits_.max_output) {
      node_ = nullptr;
      Errorf("output exceeds the limit of " + std::to_string(limits_.max_output) + " bytes");
    }
    Charge(s.size() / 16);
    out_ += s;
  }

  // --- variables ---
  size_t Mark() const { return vars_.size(); }
  void Pop(size_t mark) { vars_.resize(mark); }
  void Push(std::string_view name, Value v) { vars_.push_back({name, std::move(v)}); }
  void SetVar(std::string_view name, const Value& v);
  void SetTopVar(size_t n, const Value& v) { vars_[vars_.size() - n].value = v; }
  const Value& VarValue(std::string_view name);

  // --- walking (iterative) ---
  Frame& PushList(const ListNode* list, const Value& dot,
                  Frame::OnEnd on_end = Frame::OnEnd::kNothing, size_t mark = 0) {
    Frame& f = frames_.emplace_back();
    f.type = Frame::Type::kList;
    f.list = list;
    f.dot = dot;
    f.on_end = on_end;
    f.mark = mark;
    return f;
  }
  void EndList(const Frame& f);
  void Walk(const Node* n, const Value& dot);
  void WalkIfOrWith(const BranchNode* n, const Value& dot);
  void WalkRange(const BranchNode* r, const Value& dot);
  void StepRange();
  void WalkTemplate(const TemplateNode* t, const Value& dot);
  void Unwind(bool is_break);
  void PrintValue(const Node* n, const Value& v);

  // --- evaluation (recursive; depth bounded by the parser's limits) ---
  Value EvalPipeline(const Value& dot, const PipeNode* pipe);
  // A parenthesized pipeline: the one recursion whose depth the text decides.
  Value EvalNested(const Value& dot, const PipeNode* pipe) {
    return base::GrowStack([&] { return EvalPipeline(dot, pipe); });
  }
  Value EvalCommand(const Value& dot, const CommandNode* cmd, const Value* final);
  void NotAFunction(std::span<Node* const> args, const Value* final);
  Value IdealConstant(const NumberNode* n);
  Value EvalFieldNode(const Value& dot, const FieldNode* field, size_t nargs, const Value* final);
  Value EvalChainNode(const Value& dot, const ChainNode* chain, size_t nargs, const Value* final);
  Value EvalVariableNode(const Value& dot, const VariableNode* v, size_t nargs, const Value* final);
  Value EvalFieldChain(const Value& receiver, std::span<const std::string_view> idents,
                       size_t nargs, const Value* final);
  Value EvalField(std::string_view name, size_t nargs, const Value* final, const Value& receiver);
  Value EvalFunction(const Value& dot, const IdentifierNode* id, const Node* cmd,
                     std::span<Node* const> args, const Value* final);
  Value EvalCall(const Value& dot, const IdentifierNode* id, const Node* node,
                 std::span<Node* const> args, const Value* final);
  Value CallBuiltin(Builtin f, std::vector<Value>& argv, const Node* node, std::string_view name);
  Value EvalArg(const Value& dot, ArgType type, const Node* n);
  Value EvalEmptyInterface(const Value& dot, const Node* n);
  Value ValidateType(const Value& v, ArgType type);

  const ExecInput& in_;
  const ExecLimits& limits_;
  const PrintOptions printing_;  // what actions and functions print, within the output limit
  std::string out_;
  std::string scratch_;  // printed form of one value, reused
  const Node* node_ = nullptr;
  const Tree* tree_ = nullptr;
  int depth_ = 0;
  uint64_t steps_ = 0;
  struct Var {
    std::string_view name;
    Value value;
  };
  std::vector<Var> vars_;
  size_t var_base_ = 0;       // first variable of the running template
  std::deque<Frame> frames_;  // grows in chunks: deep recursion never copies it
};

void State::Errorf(const std::string& msg) {
  std::string name(tree_ != nullptr ? tree_->name : in_.main->name);
  if (node_ == nullptr) throw ExecError{"template: " + name + ": " + msg};
  auto pos = static_cast<size_t>(node_->pos);
  std::string_view before = in_.text.substr(0, pos);
  size_t nl = before.rfind('\n');
  size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  std::string m = "template: ";
  m += in_.parse_name;
  m += ":" + std::to_string(line) + ":" + std::to_string(col) + ": executing " + Quote(name) +
       " at <";
  WriteNode(m, node_);
  m += ">: ";
  m += msg;
  throw ExecError{std::move(m)};
}

void State::SetVar(std::string_view name, const Value& v) {
  for (size_t i = vars_.size(); i-- > var_base_;) {
    if (vars_[i].name == name) {
      vars_[i].value = v;
      return;
    }
  }
  Errorf("undefined variable: " + std::string(name));
}

const Value& State::VarValue(std::string_view name) {
  for (size_t i = vars_.size(); i-- > var_base_;) {
    if (vars_[i].name == name) return vars_[i].value;
  }
  Errorf("undefined variable: " + std::string(name));
}

void State::Run() {
  tree_ = in_.main;
  Value root = Value::Map(in_.data);
  Push("$", root);
  PushList(in_.main->root, root);
  while (!frames_.empty()) {
    Charge(1);
    Frame& f = frames_.back();
    switch (f.type) {
      case Frame::Type::kList: {
        if (f.idx >= f.list->nodes.size()) {
          EndList(f);
          frames_.pop_back();
          break;
        }
        const Node* n = f.list->nodes[f.idx++];
        // Pushing frames leaves references to the others valid (a deque); the frames Walk may
        // pop ({{break}}, {{continue}}) are never read again.
        Walk(n, f.dot);
        break;
      }
      case Frame::Type::kRange:
        StepRange();
        break;
    }
  }
}

void State::EndList(const Frame& f) {
  switch (f.on_end) {
    case Frame::OnEnd::kNothing:
      break;
    case Frame::OnEnd::kPopVars:
      Pop(f.mark);
      break;
    case Frame::OnEnd::kReturn:
      Pop(var_base_);
      var_base_ = f.mark;
      tree_ = f.saved_tree;
      --depth_;
      break;
  }
}

void State::Walk(const Node* n, const Value& dot) {
  At(n);
  switch (n->type) {
    case NodeType::kAction: {
      auto* a = static_cast<const ActionNode*>(n);
      // Variables declared here live until the enclosing block ends.
      Value val = EvalPipeline(dot, a->pipe);
      if (a->pipe->decl.empty()) PrintValue(n, val);
      return;
    }
    case NodeType::kBreak:
      Unwind(true);
      return;
    case NodeType::kContinue:
      Unwind(false);
      return;
    case NodeType::kComment:
      return;
    case NodeType::kIf:
    case NodeType::kWith:
      WalkIfOrWith(static_cast<const BranchNode*>(n), dot);
      return;
    case NodeType::kList:
      PushList(static_cast<const ListNode*>(n), dot);
      return;
    case NodeType::kRange:
      WalkRange(static_cast<const BranchNode*>(n), dot);
      return;
    case NodeType::kTemplate:
      WalkTemplate(static_cast<const TemplateNode*>(n), dot);
      return;
    case NodeType::kText:
      Write(static_cast<const TextNode*>(n)->text);
      return;
    default:
      Errorf("unknown node: " + NodeString(n));
  }
}

void State::WalkIfOrWith(const BranchNode* n, const Value& dot) {
  size_t mark = Mark();
  Value val = EvalPipeline(dot, n->pipe);
  bool truth = IsTrue(val.Concrete());
  // Variables declared in the pipeline or the chosen body end with the body.
  if (truth) {
    PushList(n->list, n->type == NodeType::kWith ? val : dot, Frame::OnEnd::kPopVars, mark);
  } else if (n->else_list != nullptr) {
    PushList(n->else_list, dot, Frame::OnEnd::kPopVars, mark);
  } else {
    Pop(mark);
  }
}

void State::WalkRange(const BranchNode* r, const Value& dot) {
  size_t outer_mark = Mark();
  Value val = EvalPipeline(dot, r->pipe);
  size_t mark = Mark();  // before any variable of the body
  bool empty;
  switch (val.kind) {
    case Kind::kList:
      empty = val.len == 0;
      break;
    case Kind::kMap:
      empty = val.map->empty();
      break;
    case Kind::kInvalid:
      empty = true;  // like an empty map
      break;
    default: {
      std::string s;
      PrintV(s, val);
      Errorf("range can't iterate over " + s);
    }
  }
  if (!empty) {
    Frame& f = frames_.emplace_back();
    f.type = Frame::Type::kRange;
    f.range = r;
    f.dot = std::move(val);
    f.mark = mark;
    f.outer_mark = outer_mark;
    return;
  }
  if (r->else_list != nullptr) {
    PushList(r->else_list, dot, Frame::OnEnd::kPopVars, outer_mark).range_else = true;
  } else {
    Pop(outer_mark);
  }
}

void State::StepRange() {
  Frame& f = frames_.back();
  Pop(f.mark);  // variables of the previous iteration
  const Value& coll = f.dot;
  size_t n = coll.kind == Kind::kList ? coll.len : coll.map->size();
  if (f.idx >= n) {
    Pop(f.outer_mark);
    frames_.pop_back();
    return;
  }
  size_t i = f.idx++;
  Value index, elem;
  if (coll.kind == Kind::kList) {
    index = Value::Int(static_cast<int64_t>(i));
    elem = Value::FromJson(coll.elems[i]);
  } else {
    const auto& entry = *(coll.map->begin() + static_cast<std::ptrdiff_t>(i));
    index = Value::StringView(entry.first);
    elem = Value::FromJson(entry.second);
  }
  const BranchNode* r = f.range;
  const PipeNode* pipe = r->pipe;
  if (!pipe->decl.empty()) {
    if (pipe->is_assign) {
      // With two variables the index comes first; with one, the element.
      SetVar(pipe->decl[0]->ident[0], pipe->decl.size() > 1 ? index : elem);
    } else {
      SetTopVar(1, elem);  // lexically the last variable
    }
  }
  if (pipe->decl.size() > 1) {
    if (pipe->is_assign) {
      SetVar(pipe->decl[1]->ident[0], elem);
    } else {
      SetTopVar(2, index);
    }
  }
  PushList(r->list, elem);
}

// {{break}} and {{continue}}: drop the frames of the body up to the innermost range, or, for a
// break, up to the innermost range statement (a range's else belongs to its statement but not
// to its loop).
void State::Unwind(bool is_break) {
  while (!frames_.empty() && frames_.back().type != Frame::Type::kRange) {
    // The parser keeps break and continue inside a range of the same template.
    if (frames_.back().on_end == Frame::OnEnd::kReturn) {
      Errorf("internal error: break or continue outside range");
    }
    if (is_break && frames_.back().range_else) {
      Pop(frames_.back().mark);
      frames_.pop_back();
      return;
    }
    frames_.pop_back();
  }
  if (frames_.empty()) Errorf("internal error: break or continue outside range");
  if (is_break) {
    Pop(frames_.back().outer_mark);
    frames_.pop_back();
  }
}

void State::WalkTemplate(const TemplateNode* t, const Value& dot) {
  auto it = in_.trees->find(t->name);
  if (it == in_.trees->end()) Errorf("template " + Quote(t->name) + " not defined");
  if (depth_ == limits_.max_template_depth) {
    Errorf("exceeded maximum template depth (" + std::to_string(limits_.max_template_depth) + ")");
  }
  // Variables declared by the pipeline persist in the caller.
  Value new_dot = EvalPipeline(dot, t->pipe);
  Frame& f = PushList(it->second->root, new_dot, Frame::OnEnd::kReturn, var_base_);
  f.saved_tree = tree_;
  // No dynamic scoping: the called template sees only its own $.
  var_base_ = vars_.size();
  Push("$", new_dot);
  tree_ = it->second;
  ++depth_;
}

void State::PrintValue(const Node* n, const Value& v) {
  At(n);
  if (!v.valid()) {
    Write("<no value>");
    return;
  }
  // What %v prints; the common kinds without going through the printer.
  switch (v.kind) {
    case Kind::kString:
      Write(v.s);
      return;
    case Kind::kFloat:
      scratch_.clear();
      if (printing_.exact_integers && v.ExactInteger()) {
        scratch_ = std::to_string(static_cast<int64_t>(v.f));
      } else {
        AppendFloat(scratch_, v.f, 'g', -1);
      }
      Write(scratch_);
      return;
    case Kind::kInt: {
      char buf[24];
      std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v.i);
      Write(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
      return;
    }
    case Kind::kBool:
      Write(v.b ? "true" : "false");
      return;
    default:
      break;
  }
  scratch_.clear();
  // Stops early past the limit, which Write then reports.
  PrintV(scratch_, v.Concrete(), printing_);
  Write(scratch_);
}

Value State::EvalPipeline(const Value& dot, const PipeNode* pipe) {
  if (pipe == nullptr) return Value{};
  At(pipe);
  Value value;
  for (size_t k = 0; k < pipe->cmds.size(); ++k) {
    if (k == 0) {
      value = EvalCommand(dot, pipe->cmds[0], nullptr);
    } else {
      Value final = std::move(value);
      value = EvalCommand(dot, pipe->cmds[k], &final);
    }
    // An interface{} value is replaced by the value inside it (Concrete, in place).
    if (value.iface) {
      if (value.kind == Kind::kNil) {
        value = Value{};
      } else {
        value.iface = false;
      }
    }
  }
  for (const VariableNode* v : pipe->decl) {
    if (pipe->is_assign) {
      SetVar(v->ident[0], value);
    } else {
      Push(v->ident[0], value);
    }
  }
  return value;
}

void State::NotAFunction(std::span<Node* const> args, const Value* final) {
  if (args.size() > 1 || final != nullptr) {
    Errorf("can't give argument to non-function " + NodeString(args[0]));
  }
}

Value State::EvalCommand(const Value& dot, const CommandNode* cmd, const Value* final) {
  Charge(1);
  const Node* first = cmd->args[0];
  std::span<Node* const> args(cmd->args);
  switch (first->type) {
    case NodeType::kField:
      return EvalFieldNode(dot, static_cast<const FieldNode*>(first), args.size(), final);
    case NodeType::kChain:
      return EvalChainNode(dot, static_cast<const ChainNode*>(first), args.size(), final);
    case NodeType::kIdentifier:
      return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, args, final);
    case NodeType::kPipe:
      // A parenthesized pipeline takes no arguments.
      NotAFunction(args, final);
      return EvalNested(dot, static_cast<const PipeNode*>(first));
    case NodeType::kVariable:
      return EvalVariableNode(dot, static_cast<const VariableNode*>(first), args.size(), final);
    default:
      break;
  }
  At(first);
  NotAFunction(args, final);
  switch (first->type) {
    case NodeType::kBool:
      return Value::Bool(static_cast<const BoolNode*>(first)->value);
    case NodeType::kDot:
      return dot;
    case NodeType::kNil:
      Errorf("nil is not a command");
    case NodeType::kNumber:
      return IdealConstant(static_cast<const NumberNode*>(first));
    case NodeType::kString:
      return Value::StringView(static_cast<const StringNode*>(first)->text);
    default:
      Errorf("can't evaluate command " + Quote(NodeString(first)));
  }
}

// A number literal with no type context: its syntax decides between int, float64 and
// complex128.
Value State::IdealConstant(const NumberNode* n) {
  At(n);
  std::string_view t = n->text;
  bool hex_int = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
                 t.find_first_of("pP") == std::string_view::npos;
  bool rune_int = !t.empty() && t[0] == '\'';
  if (n->is_complex) return Value::Complex(n->complex128.real(), n->complex128.imag());
  if (n->is_float && !hex_int && !rune_int && t.find_first_of(".eEpP") != std::string_view::npos) {
    return Value::Float(n->float64);
  }
  if (n->is_int) return Value::Int(n->int64);
  if (n->is_uint) Errorf(std::string(t) + " overflows int");
  return Value{};
}

Value State::EvalFieldNode(const Value& dot, const FieldNode* field, size_t nargs,
                           const Value* final) {
  At(field);
  return EvalFieldChain(dot, field->ident, nargs, final);
}

Value State::EvalChainNode(const Value& dot, const ChainNode* chain, size_t nargs,
                           const Value* final) {
  At(chain);
  if (chain->field.empty()) Errorf("internal error: no fields in evalChainNode");
  if (chain->node->type == NodeType::kNil) {
    Errorf("indirection through explicit nil in " + NodeString(chain));
  }
  // (pipe).Field1.Field2: evaluate the pipeline, then walk the fields.
  Value pipe = EvalArg(dot, ArgType::kNone, chain->node);
  return EvalFieldChain(pipe, chain->field, nargs, final);
}

Value State::EvalVariableNode(const Value& dot, const VariableNode* v, size_t nargs,
                              const Value* final) {
  At(v);
  const Value& value = VarValue(v->ident[0]);
  if (v->ident.size() == 1) {
    if (nargs > 1 || final != nullptr) {
      Errorf("can't give argument to non-function " + NodeString(v));
    }
    return value;
  }
  return EvalFieldChain(value, std::span(v->ident).subspan(1), nargs, final);
}

// Walks .X.Y.Z from receiver; only the last field sees the arguments (and rejects them: map
// entries are not methods).
Value State::EvalFieldChain(const Value& receiver, std::span<const std::string_view> idents,
                            size_t nargs, const Value* final) {
  size_t n = idents.size();
  if (n == 1) return EvalField(idents[0], nargs, final, receiver);
  Value cur = EvalField(idents[0], 0, nullptr, receiver);
  for (size_t i = 1; i + 1 < n; ++i) cur = EvalField(idents[i], 0, nullptr, cur);
  return EvalField(idents[n - 1], nargs, final, cur);
}

Value State::EvalField(std::string_view name, size_t nargs, const Value* final,
                       const Value& receiver) {
  if (!receiver.valid()) Errorf("nil data; no entry for key " + Quote(name));
  std::string_view typ = TypeName(receiver);
  if (receiver.is_nil_iface()) {
    Errorf("nil pointer evaluating " + std::string(typ) + "." + std::string(name));
  }
  // The concrete value has the receiver's kind (a nil interface{} is handled above).
  bool has_args = nargs > 1 || final != nullptr;
  if (receiver.kind == Kind::kMap) {
    if (has_args) Errorf(std::string(name) + " is not a method but has arguments");
    const json::Value* v = FindKey(*receiver.map, name);
    if (v == nullptr) {
      if (in_.options.missing_key_zero) return Value::NilInterface();
      Errorf("map has no entry for key " + Quote(name));
    }
    return Value::FromJson(*v);
  }
  Errorf("can't evaluate field " + std::string(name) + " in type " + std::string(typ));
}

Value State::EvalFunction(const Value& dot, const IdentifierNode* id, const Node* cmd,
                          std::span<Node* const> args, const Value* final) {
  At(id);
  return EvalCall(dot, id, cmd, args, final);
}

Value State::EvalCall(const Value& dot, const IdentifierNode* id, const Node* node,
                      std::span<Node* const> args, const Value* final) {
  std::string name(id->ident);
  if (!args.empty()) args = args.subspan(1);  // args[0] is the function itself
  Signature sig = SignatureOf(id->func);
  int nargs = static_cast<int>(args.size());
  int num_in = nargs + (final != nullptr ? 1 : 0);
  int num_fixed = nargs;
  if (sig.variadic) {
    num_fixed = sig.num_in - 1;
    if (num_in < num_fixed) {
      Errorf("wrong number of args for " + name + ": want at least " +
             std::to_string(sig.num_in - 1) + " got " + std::to_string(nargs));
    }
  } else if (num_in != sig.num_in) {
    Errorf("wrong number of args for " + name + ": want " + std::to_string(sig.num_in) + " got " +
           std::to_string(num_in));
  }

  // and/or evaluate their operands only until the result is decided.
  if (id->func == Builtin::kAnd || id->func == Builtin::kOr) {
    bool is_or = id->func == Builtin::kOr;
    Value v;
    for (const Node* arg : args) {
      v = EvalArg(dot, ArgType::kValue, arg);
      if (IsTrue(v.Concrete()) == is_or) return v;
    }
    if (final != nullptr) v = ValidateType(*final, ArgType::kValue);
    return v;
  }

  std::vector<Value> argv(static_cast<size_t>(num_in));
  int i = 0;
  for (; i < num_fixed && i < nargs; ++i) {
    argv[static_cast<size_t>(i)] = EvalArg(dot, sig.params[i], args[static_cast<size_t>(i)]);
  }
  if (sig.variadic) {
    ArgType t = sig.params[sig.num_in - 1];
    for (; i < nargs; ++i) {
      argv[static_cast<size_t>(i)] = EvalArg(dot, t, args[static_cast<size_t>(i)]);
    }
  }
  if (final != nullptr) {
    ArgType t = sig.params[sig.num_in - 1];
    if (sig.variadic && num_in - 1 < num_fixed) t = sig.params[num_in - 1];
    argv[static_cast<size_t>(i)] = ValidateType(*final, t);
  }
  return CallBuiltin(id->func, argv, node, name);
}

Value State::CallBuiltin(Builtin f, std::vector<Value>& argv, const Node* node,
                         std::string_view name) {
  FuncResult r;
  std::span<const Value> rest = std::span<const Value>(argv).subspan(argv.empty() ? 0 : 1);
  // Strings the functions build count against the step budget, and none may outgrow the
  // output limit (a template doubling a string in a loop would otherwise exhaust memory).
  const size_t limit = printing_.limit;
  auto produced = [&](std::optional<std::string> s) {
    if (!s) {
      node_ = nullptr;
      Errorf("a string result exceeds the limit of " + std::to_string(limit) + " bytes");
    }
    Charge(s->size() / 16);
    return FuncResult{Value::String(std::move(*s)), {}};
  };
  auto printed = [](bool ok, std::string& s) -> std::optional<std::string> {
    if (!ok) return std::nullopt;
    return std::move(s);
  };
  switch (f) {
    case Builtin::kIndex:
      r = FuncIndex(argv[0], rest);
      break;
    case Builtin::kSlice:
      r = FuncSlice(argv[0], rest);
      break;
    case Builtin::kLen:
      r = FuncLen(argv[0]);
      break;
    case Builtin::kNot:
      r = FuncResult{Value::Bool(!IsTrue(argv[0].Concrete())), {}};
      break;
    case Builtin::kCall:
      r = FuncCall(argv[0]);
      break;
    case Builtin::kEq:
      r = FuncEq(argv[0], rest);
      break;
    case Builtin::kNe:
      r = FuncNe(argv[0], argv[1]);
      break;
    case Builtin::kLt:
      r = FuncLt(argv[0], argv[1]);
      break;
    case Builtin::kLe:
      r = FuncLe(argv[0], argv[1]);
      break;
    case Builtin::kGt:
      r = FuncGt(argv[0], argv[1]);
      break;
    case Builtin::kGe:
      r = FuncGe(argv[0], argv[1]);
      break;
    case Builtin::kHtml:
      r = produced(HtmlEscaper(argv, printing_));
      break;
    case Builtin::kJs:
      r = produced(JsEscaper(argv, printing_));
      break;
    case Builtin::kUrlquery:
      r = produced(UrlQueryEscaper(argv, printing_));
      break;
    case Builtin::kPrint: {
      std::string s;
      r = produced(printed(Sprint(s, argv, printing_), s));
      break;
    }
    case Builtin::kPrintln: {
      std::string s;
      r = produced(printed(Sprintln(s, argv, printing_), s));
      break;
    }
    case Builtin::kPrintf: {
      std::string s;
      r = produced(printed(Sprintf(s, argv[0].s, rest, printing_), s));
      break;
    }
    case Builtin::kAnd:
    case Builtin::kOr:
      break;  // handled by EvalCall
  }
  if (!r.ok()) {
    At(node);
    Errorf("error calling " + std::string(name) + ": " + r.error);
  }
  return r.value;
}

Value State::EvalArg(const Value& dot, ArgType type, const Node* n) {
  At(n);
  switch (n->type) {
    case NodeType::kDot:
      return ValidateType(dot, type);
    case NodeType::kNil:
      if (CanBeNil(type)) return Value{};
      Errorf("cannot assign nil to " + std::string(ArgTypeName(type)));
    case NodeType::kField:
      return ValidateType(EvalFieldNode(dot, static_cast<const FieldNode*>(n), 1, nullptr), type);
    case NodeType::kVariable:
      return ValidateType(EvalVariableNode(dot, static_cast<const VariableNode*>(n), 0, nullptr),
                          type);
    case NodeType::kPipe:
      return ValidateType(EvalNested(dot, static_cast<const PipeNode*>(n)), type);
    case NodeType::kIdentifier:
      return ValidateType(EvalFunction(dot, static_cast<const IdentifierNode*>(n), n, {}, nullptr),
                          type);
    case NodeType::kChain:
      return ValidateType(EvalChainNode(dot, static_cast<const ChainNode*>(n), 0, nullptr), type);
    default:
      break;
  }
  switch (type) {
    case ArgType::kString:
      if (n->type == NodeType::kString) {
        return Value::StringView(static_cast<const StringNode*>(n)->text);
      }
      Errorf("expected string; found " + NodeString(n));
    case ArgType::kAny:
      return EvalEmptyInterface(dot, n).Concrete();
    case ArgType::kValue:
      return EvalEmptyInterface(dot, n);
    case ArgType::kNone:
      break;
  }
  Errorf("can't handle " + NodeString(n) + " for arg of type " + std::string(ArgTypeName(type)));
}

Value State::EvalEmptyInterface(const Value& dot, const Node* n) {
  At(n);
  switch (n->type) {
    case NodeType::kBool:
      return Value::Bool(static_cast<const BoolNode*>(n)->value);
    case NodeType::kDot:
      return dot;
    case NodeType::kField:
      return EvalFieldNode(dot, static_cast<const FieldNode*>(n), 0, nullptr);
    case NodeType::kIdentifier:
      return EvalFunction(dot, static_cast<const IdentifierNode*>(n), n, {}, nullptr);
    case NodeType::kNil:
      Errorf("evalEmptyInterface: nil (can't happen)");
    case NodeType::kNumber:
      return IdealConstant(static_cast<const NumberNode*>(n));
    case NodeType::kString:
      return Value::StringView(static_cast<const StringNode*>(n)->text);
    case NodeType::kVariable:
      return EvalVariableNode(dot, static_cast<const VariableNode*>(n), 0, nullptr);
    case NodeType::kPipe:
      return EvalNested(dot, static_cast<const PipeNode*>(n));
    default:
      Errorf("can't handle assignment of " + NodeString(n) + " to empty interface argument");
  }
}

// Checks that a value can be passed as a parameter of the given type, converting it the way
// Go's reflection does (interface values are unwrapped where that makes them fit).
Value State::ValidateType(const Value& v, ArgType type) {
  if (!v.valid()) {
    if (type == ArgType::kNone || CanBeNil(type)) return Value{};
    Errorf("invalid value; expected " + std::string(ArgTypeName(type)));
  }
  switch (type) {
    case ArgType::kNone:
    case ArgType::kValue:
      return v;
    case ArgType::kAny:
      return v.Concrete();
    case ArgType::kString:
      if (v.kind == Kind::kString && !v.iface) return v;
      if (v.iface && !v.is_nil_iface()) {
        Value c = v.Concrete();
        if (c.kind == Kind::kString) return c;
        Errorf("wrong type for value; expected string; got " + std::string(TypeName(c)));
      }
      Errorf("wrong type for value; expected string; got " + std::string(TypeName(v)));
  }
  return v;
}

}  // namespace

bool ExecuteTree(const ExecInput& in, const ExecLimits& limits, std::string* out,
                 std::string* error) {
  State s(in, limits);
  try {
    s.Run();
  } catch (const ExecError& e) {
    *error = e.message;
    return false;
  }
  *out = std::move(s.out());
  return true;
}

}  // namespace tmpl

#include "tmpl/node.h"

#include "base/stack.h"
#include "tmpl/strconv.h"
#include "tmpl/unicode.h"

namespace tmpl {

namespace {

void WritePipe(std::string& out, const PipeNode* p) {
  if (!p->decl.empty()) {
    for (size_t i = 0; i < p->decl.size(); ++i) {
      if (i > 0) out += ", ";
      WriteNode(out, p->decl[i]);
    }
    out += " := ";
  }
  for (size_t i = 0; i < p->cmds.size(); ++i) {
    if (i > 0) out += " | ";
    WriteNode(out, p->cmds[i]);
  }
}

void WriteIdents(std::string& out, const std::vector<std::string_view>& idents) {
  for (size_t i = 0; i < idents.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += idents[i];
  }
}

}  // namespace

void WriteNode(std::string& out, const Node* n) {
  switch (n->type) {
    case NodeType::kText:
      out += static_cast<const TextNode*>(n)->text;
      return;
    case NodeType::kComment:
      out += "{{}}";
      return;
    case NodeType::kAction:
      out += "{{";
      WritePipe(out, static_cast<const ActionNode*>(n)->pipe);
      out += "}}";
      return;
    case NodeType::kBool:
      out += static_cast<const BoolNode*>(n)->value ? "true" : "false";
      return;
    case NodeType::kChain: {
      auto* c = static_cast<const ChainNode*>(n);
      if (c->node->type == NodeType::kPipe) {
        out.push_back('(');
        WriteNode(out, c->node);
        out.push_back(')');
      } else {
        WriteNode(out, c->node);
      }
      for (std::string_view f : c->field) {
        out.push_back('.');
        out += f;
      }
      return;
    }
    case NodeType::kCommand: {
      auto* c = static_cast<const CommandNode*>(n);
      for (size_t i = 0; i < c->args.size(); ++i) {
        if (i > 0) out.push_back(' ');
        if (c->args[i]->type == NodeType::kPipe) {
          out.push_back('(');
          WriteNode(out, c->args[i]);
          out.push_back(')');
        } else {
          WriteNode(out, c->args[i]);
        }
      }
      return;
    }
    case NodeType::kDot:
      out.push_back('.');
      return;
    case NodeType::kElse:
      out += "{{else}}";
      return;
    case NodeType::kEnd:
      out += "{{end}}";
      return;
    case NodeType::kField:
      for (std::string_view id : static_cast<const FieldNode*>(n)->ident) {
        out.push_back('.');
        out += id;
      }
      return;
    case NodeType::kIdentifier:
      out += static_cast<const IdentifierNode*>(n)->ident;
      return;
    case NodeType::kIf:
    case NodeType::kRange:
    case NodeType::kWith: {
      auto* b = static_cast<const BranchNode*>(n);
      out += n->type == NodeType::kIf      ? "{{if "
             : n->type == NodeType::kRange ? "{{range "
                                           : "{{with ";
      WritePipe(out, b->pipe);
      out += "}}";
      // Nested as deep as the text's blocks, and once per arm of an else-if chain.
      base::GrowStack([&] {
        WriteNode(out, b->list);
        if (b->else_list != nullptr) {
          out += "{{else}}";
          WriteNode(out, b->else_list);
        }
      });
      out += "{{end}}";
      return;
    }
    case NodeType::kList:
      for (const Node* c : static_cast<const ListNode*>(n)->nodes) WriteNode(out, c);
      return;
    case NodeType::kNil:
      out += "nil";
      return;
    case NodeType::kNumber:
      out += static_cast<const NumberNode*>(n)->text;
      return;
    case NodeType::kPipe:  // nested as deep as the text's parentheses
      base::GrowStack([&] { WritePipe(out, static_cast<const PipeNode*>(n)); });
      return;
    case NodeType::kString:
      out += static_cast<const StringNode*>(n)->quoted;
      return;
    case NodeType::kTemplate: {
      auto* t = static_cast<const TemplateNode*>(n);
      out += "{{template ";
      out += Quote(t->name);
      if (t->pipe != nullptr) {
        out.push_back(' ');
        WritePipe(out, t->pipe);
      }
      out += "}}";
      return;
    }
    case NodeType::kVariable:
      WriteIdents(out, static_cast<const VariableNode*>(n)->ident);
      return;
    case NodeType::kBreak:
      out += "{{break}}";
      return;
    case NodeType::kContinue:
      out += "{{continue}}";
      return;
  }
}

std::string NodeString(const Node* n) {
  std::string out;
  WriteNode(out, n);
  return out;
}

bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::kComment:
      return true;
    case NodeType::kList:
      for (const Node* c : static_cast<const ListNode*>(n)->nodes) {
        if (!IsEmptyTree(c)) return false;
      }
      return true;
    case NodeType::kText: {
      // bytes.TrimSpace: Unicode white space at both ends.
      std::string_view t = static_cast<const TextNode*>(n)->text;
      size_t i = 0;
      while (i < t.size()) {
        unicode::Decoded d = unicode::Decode(t.substr(i));
        if (!unicode::IsSpace(static_cast<int32_t>(d.rune)) ||
            (d.rune == unicode::kRuneError && d.width == 1)) {
          return false;
        }
        i += d.width;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace tmpl

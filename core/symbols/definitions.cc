// Definition extraction for Python, JavaScript/TypeScript and Go trees.
#include <new>
#include <string>
#include <utility>

#include "core/symbols/extract.h"
#include "core/symbols/symbol_text.h"
#include "core/symbols/ts_runtime.h"

namespace quillon::symbols {

std::optional<Family> FamilyOf(std::string_view language_name) {
  if (language_name == "python") return Family::kPython;
  if (language_name == "javascript" || language_name == "typescript") return Family::kJsTs;
  if (language_name == "go") return Family::kGo;
  return std::nullopt;
}

namespace {

constexpr size_t kSignatureChars = 120;

// Sources from this size on have their records reserved as one mapping.
constexpr size_t kMappedRecordsFromBytes = 128 * 1024;
// Records enough to pass 32 MiB, the most glibc serves from a heap.
constexpr size_t kMappedRecords = (32 * 1024 * 1024) / sizeof(Definition) + 4096;
// The JavaScript walk enters export statements and classes only, so real
// trees stay a few levels deep; the cap guards against odd error recovery.
constexpr int kMaxJsDepth = 16;

Definition MakeDefinition(TSNode node, std::string name, std::string kind, std::string signature,
                          const ParentName& parent, std::string node_type) {
  Definition d;
  d.name = std::move(name);
  d.kind = std::move(kind);
  d.line = StartLine(node);
  d.col = StartColumn(node);
  d.end_line = EndLine(node);
  d.signature = std::move(signature);
  d.parent = parent;
  d.node_type = std::move(node_type);
  return d;
}

// The text before the first "{", trimmed, cut to 120 characters.
std::string HeadSignature(TSNode node, std::string_view source) {
  const std::string text = NodeText(node, source);
  return std::string(CutChars(StripSpace(Before(text, '{')), kSignatureChars));
}

bool IsConstantName(const std::string& name, bool* needs_check) {
  if (CountChars(name) < 2) return false;
  const UpperCase upper = IsUpperCaseName(name);
  *needs_check = upper == UpperCase::kUndecided;
  return upper != UpperCase::kNo;
}

// The Python bases: identifier and attribute arguments, in order.
std::vector<std::string> PythonBases(TSNode class_node, std::string_view source) {
  std::vector<std::string> bases;
  TSNode args = ChildByType(class_node, "argument_list");
  if (ts_node_is_null(args)) return bases;
  for (TSNode arg : Children(args)) {
    const std::string_view t = TypeOf(arg);
    if (t == "identifier" || t == "attribute") bases.push_back(NodeText(arg, source));
  }
  return bases;
}

std::string JoinBases(const std::vector<std::string>& bases) {
  std::string out;
  for (size_t i = 0; i < bases.size(); ++i) {
    if (i > 0) out += ", ";
    out += bases[i];
  }
  return out;
}

void PythonAssignment(TSNode assignment, std::string_view source, const ParentName& parent,
                      std::vector<Definition>* out) {
  if (ts_node_child_count(assignment) == 0) return;
  TSNode left = ts_node_child(assignment, 0);
  if (TypeOf(left) != "identifier") return;
  std::string name = NodeText(left, source);
  bool needs_check = false;
  if (!IsConstantName(name, &needs_check)) return;
  std::string signature = name + " = ...";
  Definition d = MakeDefinition(assignment, std::move(name), "constant", std::move(signature),
                                parent, "assignment");
  d.needs_upper_check = needs_check;
  out->push_back(std::move(d));
}

void JsTsWalk(TSNode node, std::string_view source, const ParentName& parent,
              std::vector<Definition>* out, int depth);

void JsTsClassBody(TSNode body, std::string_view source, const ParentName& parent,
                   std::vector<Definition>* out) {
  for (TSNode member : Children(body)) {
    const std::string_view t = TypeOf(member);
    if (t == "method_definition") {
      TSNode name_node = ChildByType(member, "property_identifier");
      if (ts_node_is_null(name_node))
        name_node = ChildByType(member, "private_property_identifier");
      if (ts_node_is_null(name_node)) continue;
      std::string prefix;
      if (ts_node_child_count(member) > 0) {
        const std::string_view first = TypeOf(ts_node_child(member, 0));
        if (first == "async") {
          prefix = "async ";
        } else if (first == "static") {
          prefix = "static ";
        }
      }
      std::string name = NodeText(name_node, source);
      std::string signature = prefix + name + "(...)";
      out->push_back(MakeDefinition(member, std::move(name), prefix + "method",
                                    std::move(signature), parent, "method_definition"));
    } else if (t == "public_field_definition" || t == "property_definition") {
      TSNode name_node = ChildByType(member, "property_identifier");
      if (ts_node_is_null(name_node)) continue;
      std::string name = NodeText(name_node, source);
      std::string signature = name;
      out->push_back(MakeDefinition(member, std::move(name), "property", std::move(signature),
                                    parent, "property_definition"));
    }
  }
}

void JsTsWalk(TSNode node, std::string_view source, const ParentName& parent,
              std::vector<Definition>* out, int depth) {
  if (depth > kMaxJsDepth) return;
  for (TSNode child : Children(node)) {
    const std::string_view t = TypeOf(child);
    if (t == "class_declaration" || t == "abstract_class_declaration") {
      TSNode name_node = ChildByType(child, "identifier");
      // TypeScript names its classes with a type_identifier.
      if (ts_node_is_null(name_node)) name_node = ChildByType(child, "type_identifier");
      if (ts_node_is_null(name_node)) continue;
      std::string name = NodeText(name_node, source);
      out->push_back(MakeDefinition(child, name, "class", "class " + name, parent, std::string(t)));
      JsTsWalk(child, source, MakeParentName(std::move(name)), out, depth + 1);
    } else if (t == "function_declaration") {
      TSNode name_node = ChildByType(child, "identifier");
      if (ts_node_is_null(name_node)) continue;
      const bool is_async =
          ts_node_child_count(child) > 0 && TypeOf(ts_node_child(child, 0)) == "async";
      out->push_back(MakeDefinition(child, NodeText(name_node, source),
                                    is_async ? "async function" : "function",
                                    HeadSignature(child, source), parent, "function_declaration"));
    } else if (t == "variable_declaration") {
      for (TSNode declarator : Children(child)) {
        if (TypeOf(declarator) != "variable_declarator") continue;
        TSNode name_node = DeclaratorName(declarator);
        if (ts_node_is_null(name_node)) continue;
        const bool is_function = !ts_node_is_null(ChildByType(declarator, "function")) ||
                                 !ts_node_is_null(ChildByType(declarator, "function_expression")) ||
                                 !ts_node_is_null(ChildByType(declarator, "arrow_function"));
        std::string name = NodeText(name_node, source);
        std::string signature = name + " = ...";
        out->push_back(MakeDefinition(child, std::move(name), is_function ? "function" : "variable",
                                      std::move(signature), parent, "variable_declaration"));
      }
    } else if (t == "interface_declaration" || t == "type_alias_declaration") {
      TSNode name_node = ChildByType(child, "type_identifier");
      if (ts_node_is_null(name_node)) continue;
      const bool interface = t == "interface_declaration";
      std::string name = NodeText(name_node, source);
      std::string signature = (interface ? "interface " : "type ") + name;
      out->push_back(MakeDefinition(child, std::move(name), interface ? "interface" : "type_alias",
                                    std::move(signature), parent, std::string(t)));
    } else if (t == "export_statement") {
      JsTsWalk(child, source, parent, out, depth + 1);
    } else if (t == "class_body") {
      JsTsClassBody(child, source, parent, out);
    }
  }
}

}  // namespace

void ExtractPythonDefinitions(TSNode node, std::string_view source, const ParentName& parent,
                              std::vector<Definition>* out) {
  // One frame per body being examined; a definition's body is finished
  // before the statements after the definition, which keeps source order.
  struct Frame {
    std::vector<TSNode> children;
    size_t next = 0;
    ParentName parent;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{Children(node), 0, parent});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= frame.children.size()) {
      stack.pop_back();
      continue;
    }
    const TSNode child = frame.children[frame.next++];
    const ParentName current_parent = frame.parent;  // `frame` may move below
    const std::string_view t = TypeOf(child);
    if (t == "function_definition") {
      TSNode name_node = ChildByType(child, "identifier");
      if (ts_node_is_null(name_node)) continue;
      std::string name = NodeText(name_node, source);
      const bool is_async = !ts_node_is_null(ChildByType(child, "async"));
      const std::string text = NodeText(child, source);
      std::string signature(CutChars(Before(text, '\n'), kSignatureChars));
      out->push_back(MakeDefinition(child, name, is_async ? "async function" : "function",
                                    std::move(signature), current_parent, "function_definition"));
      TSNode block = ChildByType(child, "block");
      if (!ts_node_is_null(block))
        stack.push_back(Frame{Children(block), 0, MakeParentName(std::move(name))});
    } else if (t == "class_definition") {
      TSNode name_node = DescendantByType(child, "identifier");
      if (ts_node_is_null(name_node)) continue;
      std::string name = NodeText(name_node, source);
      const std::vector<std::string> bases = PythonBases(child, source);
      std::string signature = "class " + name;
      if (!bases.empty()) signature += "(" + JoinBases(bases) + ")";
      out->push_back(MakeDefinition(child, name, "class", std::move(signature), current_parent,
                                    "class_definition"));
      TSNode block = ChildByType(child, "block");
      if (!ts_node_is_null(block))
        stack.push_back(Frame{Children(block), 0, MakeParentName(std::move(name))});
    } else if (t == "expression_statement") {
      TSNode assignment = ChildByType(child, "assignment");
      if (!ts_node_is_null(assignment)) PythonAssignment(assignment, source, current_parent, out);
    } else if (t == "assignment") {
      PythonAssignment(child, source, current_parent, out);
    }
  }
}

void ExtractJsTsDefinitions(TSNode node, std::string_view source, const ParentName& parent,
                            std::vector<Definition>* out) {
  JsTsWalk(node, source, parent, out, 0);
}

void ExtractGoDefinitions(TSNode node, std::string_view source, const ParentName& parent,
                          std::vector<Definition>* out) {
  auto var_spec = [&](TSNode declaration, TSNode spec) {
    for (TSNode id : Children(spec)) {
      if (TypeOf(id) != "identifier") continue;
      std::string name = NodeText(id, source);
      std::string signature = "var " + name;
      out->push_back(MakeDefinition(declaration, std::move(name), "variable", std::move(signature),
                                    parent, "var_declaration"));
    }
  };
  for (TSNode child : Children(node)) {
    const std::string_view t = TypeOf(child);
    if (t == "function_declaration" || t == "method_declaration") {
      const bool method = t == "method_declaration";
      TSNode name_node = DescendantByType(child, method ? "field_identifier" : "identifier");
      if (ts_node_is_null(name_node)) continue;
      out->push_back(MakeDefinition(child, NodeText(name_node, source),
                                    method ? "method" : "function", HeadSignature(child, source),
                                    parent, std::string(t)));
    } else if (t == "type_declaration") {
      TSNode spec = ChildByType(child, "type_spec");
      if (ts_node_is_null(spec)) continue;
      TSNode name_node = ChildByType(spec, "type_identifier");
      if (ts_node_is_null(name_node)) continue;
      std::string kind = "type";
      if (!ts_node_is_null(ChildByType(spec, "struct_type"))) {
        kind = "struct";
      } else if (!ts_node_is_null(ChildByType(spec, "interface_type"))) {
        kind = "interface";
      }
      std::string name = NodeText(name_node, source);
      std::string signature = "type " + name + " " + kind;
      out->push_back(MakeDefinition(child, std::move(name), std::move(kind), std::move(signature),
                                    parent, "type_declaration"));
    } else if (t == "var_declaration") {
      for (TSNode spec : Children(child)) {
        if (TypeOf(spec) == "var_spec") {
          var_spec(child, spec);
        } else if (TypeOf(spec) == "var_spec_list") {
          // A grouped `var ( ... )` holds its specs one level further down.
          for (TSNode inner : Children(spec)) {
            if (TypeOf(inner) == "var_spec") var_spec(child, inner);
          }
        }
      }
    }
  }
}

std::vector<Definition> ExtractDefinitions(Family family, TSNode root, std::string_view source) {
  std::vector<Definition> out;
  // A large source may yield hundreds of thousands of records. Grown by
  // doubling, every step but the last would come from the thread's malloc
  // heap, and glibc keeps a freed heap top of up to twice its largest
  // recently freed mapping (32 MiB at most) resident for the thread: a walk
  // thread kept some 48 MB after each file of constants. Reserved past that
  // ceiling, the records get a mapping of their own that is never copied
  // and is unmapped when they go; the pages never written cost nothing.
  if (source.size() >= kMappedRecordsFromBytes) {
    try {
      out.reserve(kMappedRecords);
    } catch (const std::bad_alloc&) {
      // No address space to spare: grown as it goes, as for a small source.
    }
  }
  switch (family) {
    case Family::kPython:
      ExtractPythonDefinitions(root, source, nullptr, &out);
      break;
    case Family::kJsTs:
      ExtractJsTsDefinitions(root, source, nullptr, &out);
      break;
    case Family::kGo:
      ExtractGoDefinitions(root, source, nullptr, &out);
      break;
  }
  return out;
}

}  // namespace quillon::symbols

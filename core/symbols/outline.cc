// File outlines: the top-level shape of a Python, JavaScript/TypeScript or
// Go file. Each builder reads the root's children and a few levels below
// (never function bodies); the JavaScript walk is bounded in depth.
#include <string>
#include <utility>

#include "core/symbols/extract.h"
#include "core/symbols/symbol_text.h"
#include "core/symbols/ts_runtime.h"

namespace quillon::symbols {
namespace {

// ImportText keeps no more than this many characters of an import's text once StripSpace has
// trimmed it.
constexpr size_t kImportChars = 100;
// Cap on a Go function head, applied to the text before its first '{'.
constexpr size_t kHeadChars = 120;
// JsTsWalk runs at depths 0 through 16 and returns at once at 17; each export statement or class
// declaration it enters adds one level.
constexpr int kMaxJsDepth = 16;

// The line comes from StartLine of the node passed in, so callers choose which node an entry
// points at (a statement, a member or an assignment).
OutlineEntry Entry(TSNode node, std::string text) {
  OutlineEntry e;
  e.line = StartLine(node);
  e.text = std::move(text);
  return e;
}

// Used for classes and type-like declarations: the bare name is kept apart from the display text,
// so "class A(Base)" still carries "A".
OutlineEntry NamedEntry(TSNode node, std::string text, std::string name) {
  OutlineEntry e = Entry(node, std::move(text));
  e.extra = OutlineEntry::Extra::kName;
  e.name = std::move(name);
  return e;
}

// Used for functions and variables: a null parent marks a top-level entry, and a MakeParentName
// value ties a member to its class.
OutlineEntry ParentEntry(TSNode node, std::string text, ParentName parent) {
  OutlineEntry e = Entry(node, std::move(text));
  e.extra = OutlineEntry::Extra::kParent;
  e.parent = std::move(parent);
  return e;
}

// The whole statement's text is taken, not just the module name.
std::string ImportText(TSNode node, std::string_view source) {
  const std::string text = NodeText(node, source);
  return std::string(CutChars(StripSpace(text), kImportChars));
}

// Falls back to "()" when the node has no child of params_type, so every function entry still
// shows a parameter list.
std::string ParamsText(TSNode node, std::string_view params_type, std::string_view source) {
  TSNode params = ChildByType(node, params_type);
  return ts_node_is_null(params) ? std::string("()") : NodeText(params, source);
}

// "async def name(params)" parts of a Python function; false without a name.
bool PythonFunctionText(TSNode fn, std::string_view source, std::string* text) {
  // The first identifier anywhere below fn is taken as the name; with none, the function is left
  // out of the outline.
  TSNode name_node = DescendantByType(fn, "identifier");
  if (ts_node_is_null(name_node)) return false;
  // Only a direct "async" child counts. For example, `async def run(self, x)` gives "async def
  // run(self, x)".
  const bool is_async = !ts_node_is_null(ChildByType(fn, "async"));
  *text = std::string(is_async ? "async " : "") + "def " + NodeText(name_node, source) +
          ParamsText(fn, "parameters", source);
  return true;
}

// Recurses into export statements and class declarations; parent_class carries the enclosing class
// name down to the members of the class_body met one level further in.
void JsTsWalk(TSNode node, std::string_view source, const ParentName& parent_class, Outline* out,
              int depth) {
  if (depth > kMaxJsDepth) return;
  for (TSNode child : Children(node)) {
    const std::string_view t = TypeOf(child);
    // An export is recorded as an import entry and is also walked, so `export class A {}` gives
    // both an import entry and a class entry.
    if (t == "import_statement" || t == "export_statement") {
      out->imports.push_back(Entry(child, ImportText(child, source)));
      if (t == "export_statement") JsTsWalk(child, source, parent_class, out, depth + 1);
    } else if (t == "class_declaration" || t == "abstract_class_declaration") {
      // A class with neither name node is skipped, and its members are skipped with it.
      TSNode name_node = ChildByType(child, "identifier");
      // TypeScript names its classes with a type_identifier.
      if (ts_node_is_null(name_node)) name_node = ChildByType(child, "type_identifier");
      if (ts_node_is_null(name_node)) continue;
      std::string name = NodeText(name_node, source);
      out->classes.push_back(NamedEntry(child, "class " + name, name));
      // The class body is reached through this call, with the class name as the parent for its
      // members.
      JsTsWalk(child, source, MakeParentName(std::move(name)), out, depth + 1);
    } else if (t == "class_body") {
      // Only method and field members are read; any other member type is passed over.
      for (TSNode member : Children(child)) {
        const std::string_view mt = TypeOf(member);
        if (mt == "method_definition") {
          TSNode name_node = ChildByType(member, "property_identifier");
          if (ts_node_is_null(name_node))
            name_node = ChildByType(member, "private_property_identifier");
          if (ts_node_is_null(name_node)) continue;
          // Only the first child is checked, so a method with two leading keywords shows only the
          // first one as its prefix.
          std::string prefix;
          if (ts_node_child_count(member) > 0) {
            const std::string_view first = TypeOf(ts_node_child(member, 0));
            if (first == "async" || first == "static" || first == "get" || first == "set") {
              prefix = std::string(first) + " ";
            }
          }
          // The two leading spaces set members apart from top-level functions in the text.
          out->functions.push_back(ParentEntry(member,
                                               "  " + prefix + NodeText(name_node, source) +
                                                   ParamsText(member, "formal_parameters", source),
                                               parent_class));
        } else if (mt == "public_field_definition" || mt == "property_definition") {
          // Unlike methods, fields are looked up only by property_identifier; a field named
          // otherwise is skipped.
          TSNode name_node = ChildByType(member, "property_identifier");
          if (ts_node_is_null(name_node)) continue;
          out->variables.push_back(
              ParentEntry(member, "  " + NodeText(name_node, source), parent_class));
        }
      }
    } else if (t == "function_declaration") {
      TSNode name_node = ChildByType(child, "identifier");
      if (ts_node_is_null(name_node)) continue;
      // Async is detected only from the first child of the declaration.
      const bool is_async =
          ts_node_child_count(child) > 0 && TypeOf(ts_node_child(child, 0)) == "async";
      out->functions.push_back(ParentEntry(child,
                                           std::string(is_async ? "async " : "") + "function " +
                                               NodeText(name_node, source) +
                                               ParamsText(child, "formal_parameters", source),
                                           nullptr));
    } else if (t == "variable_declaration") {
      // Each declarator gets its own entry, but every entry takes its line from the whole
      // declaration.
      for (TSNode declarator : Children(child)) {
        if (TypeOf(declarator) != "variable_declarator") continue;
        TSNode name_node = DeclaratorName(declarator);
        if (ts_node_is_null(name_node)) continue;
        // A declarator that holds a function or arrow function counts as a function; any other
        // value makes it a variable.
        TSNode function = ChildByType(declarator, "function");
        if (ts_node_is_null(function)) function = ChildByType(declarator, "function_expression");
        TSNode arrow = ChildByType(declarator, "arrow_function");
        std::string name = NodeText(name_node, source);
        if (!ts_node_is_null(function) || !ts_node_is_null(arrow)) {
          std::string params = "()";
          // An arrow function's parameters are looked for first, then a function's; if neither has
          // formal_parameters, "()" stays.
          TSNode from = ts_node_is_null(arrow) ? TSNode{} : ChildByType(arrow, "formal_parameters");
          if (ts_node_is_null(from) && !ts_node_is_null(function))
            from = ChildByType(function, "formal_parameters");
          if (!ts_node_is_null(from)) params = NodeText(from, source);
          out->functions.push_back(ParentEntry(child, name + params, nullptr));
        } else {
          out->variables.push_back(ParentEntry(child, name, nullptr));
        }
      }
    } else if (t == "interface_declaration" || t == "type_alias_declaration") {
      TSNode name_node = ChildByType(child, "type_identifier");
      if (ts_node_is_null(name_node)) continue;
      std::string name = NodeText(name_node, source);
      // The kind word becomes part of the text, giving "interface A" or "type_alias A".
      const char* kind = t == "interface_declaration" ? "interface " : "type_alias ";
      out->classes.push_back(NamedEntry(child, kind + name, name));
    }
  }
}

}  // namespace

// Only the root's direct children are read; a class contributes the function_definition children
// of its block, and nothing deeper.
Outline PythonOutline(TSNode root, std::string_view source) {
  Outline out;
  for (TSNode child : Children(root)) {
    const std::string_view t = TypeOf(child);
    if (t == "import_statement" || t == "import_from_statement") {
      out.imports.push_back(Entry(child, ImportText(child, source)));
    } else if (t == "class_definition") {
      // As with functions, the first identifier below the class is taken as its name.
      TSNode name_node = DescendantByType(child, "identifier");
      if (ts_node_is_null(name_node)) continue;
      std::string name = NodeText(name_node, source);
      std::string text = "class " + name;
      // Only identifier and attribute arguments become bases. For example, A(Base, mod.Mixin)
      // gives "class A(Base, mod.Mixin)"; when no base is kept, no parentheses are added.
      TSNode args = ChildByType(child, "argument_list");
      if (!ts_node_is_null(args)) {
        std::string bases;
        for (TSNode arg : Children(args)) {
          const std::string_view at = TypeOf(arg);
          if (at != "identifier" && at != "attribute") continue;
          if (!bases.empty()) bases += ", ";
          bases += NodeText(arg, source);
        }
        if (!bases.empty()) text += "(" + bases + ")";
      }
      out.classes.push_back(NamedEntry(child, std::move(text), name));
      const ParentName parent = MakeParentName(std::move(name));
      for (TSNode block : Children(child)) {
        if (TypeOf(block) != "block") continue;
        for (TSNode member : Children(block)) {
          if (TypeOf(member) != "function_definition") continue;
          std::string fn;
          if (!PythonFunctionText(member, source, &fn)) continue;
          out.functions.push_back(ParentEntry(member, "  " + fn, parent));
        }
      }
    } else if (t == "function_definition") {
      std::string fn;
      if (!PythonFunctionText(child, source, &fn)) continue;
      out.functions.push_back(ParentEntry(child, std::move(fn), nullptr));
    } else if (t == "expression_statement") {
      // Only a plain single-identifier target is considered, so tuple and attribute targets are
      // passed over.
      TSNode assignment = ChildByType(child, "assignment");
      if (ts_node_is_null(assignment) || ts_node_child_count(assignment) == 0) continue;
      TSNode left = ts_node_child(assignment, 0);
      if (TypeOf(left) != "identifier") continue;
      std::string name = NodeText(left, source);
      // Names shorter than two characters are dropped before the case check.
      if (CountChars(name) < 2) continue;
      const UpperCase upper = IsUpperCaseName(name);
      if (upper == UpperCase::kNo) continue;
      OutlineEntry e = Entry(assignment, std::move(name));
      // When IsUpperCaseName cannot decide, the entry is kept but flagged, leaving the final
      // decision to whoever reads needs_upper_check.
      e.needs_upper_check = upper == UpperCase::kUndecided;
      out.variables.push_back(std::move(e));
    }
  }
  return out;
}

// Starts the walk at depth 0 with no enclosing class.
Outline JsTsOutline(TSNode root, std::string_view source) {
  Outline out;
  JsTsWalk(root, source, nullptr, &out, 0);
  return out;
}

Outline GoOutline(TSNode root, std::string_view source) {
  Outline out;
  // Each identifier in a spec becomes its own variable, and all of them share the spec's line.
  auto var_spec = [&](TSNode spec) {
    for (TSNode id : Children(spec)) {
      if (TypeOf(id) == "identifier") out.variables.push_back(Entry(spec, NodeText(id, source)));
    }
  };
  for (TSNode child : Children(root)) {
    const std::string_view t = TypeOf(child);
    if (t == "import_declaration") {
      out.imports.push_back(Entry(child, ImportText(child, source)));
    } else if (t == "function_declaration" || t == "method_declaration") {
      // A declaration with no identifier of either kind below it is skipped.
      if (ts_node_is_null(DescendantByType(child, "field_identifier")) &&
          ts_node_is_null(DescendantByType(child, "identifier"))) {
        continue;
      }
      // The head as written: "func name(...)" or "func (r *T) name(...)".
      const std::string text = NodeText(child, source);
      // The head is cut at the first '{' and then capped. For example, "func (r *T) Name(x int)
      // error {" gives "func (r *T) Name(x int) error".
      std::string head(CutChars(StripSpace(Before(text, '{')), kHeadChars));
      out.functions.push_back(ParentEntry(child, std::move(head), nullptr));
    } else if (t == "type_declaration") {
      // Only the first type_spec child of a declaration is read.
      TSNode spec = ChildByType(child, "type_spec");
      if (ts_node_is_null(spec)) continue;
      TSNode name_node = ChildByType(spec, "type_identifier");
      if (ts_node_is_null(name_node)) continue;
      // A struct_type child gives "struct", an interface_type child gives "interface", and
      // anything else gives "type".
      const char* kind = !ts_node_is_null(ChildByType(spec, "struct_type"))      ? "struct"
                         : !ts_node_is_null(ChildByType(spec, "interface_type")) ? "interface"
                                                                                 : "type";
      std::string name = NodeText(name_node, source);
      out.classes.push_back(NamedEntry(child, std::string(kind) + " " + name, name));
    } else if (t == "var_declaration") {
      for (TSNode spec : Children(child)) {
        if (TypeOf(spec) == "var_spec") {
          var_spec(spec);
        } else if (TypeOf(spec) == "var_spec_list") {
          // A grouped `var ( ... )` holds its specs one level further down.
          for (TSNode inner : Children(spec)) {
            if (TypeOf(inner) == "var_spec") var_spec(inner);
          }
        }
      }
    }
  }
  return out;
}

Outline BuildOutline(Family family, TSNode root, std::string_view source) {
  switch (family) {
    case Family::kPython:
      return PythonOutline(root, source);
    case Family::kJsTs:
      return JsTsOutline(root, source);
    case Family::kGo:
      return GoOutline(root, source);
  }
  // Reached only for a family value outside the three cases, and returns an empty outline.
  return Outline{};
}

}  // namespace quillon::symbols

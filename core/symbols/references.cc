// Reference search: a pre-order walk with an explicit stack that keeps the
// types of the current node's ancestors, so the string, comment and context
// tests never climb the tree again and deep trees cannot exhaust the stack.
#include <algorithm>
#include <array>
#include <string>

#include "core/base/decode.h"
#include "core/symbols/extract.h"
#include "core/symbols/symbol_text.h"
#include "core/symbols/ts_runtime.h"

namespace quillon::symbols {
namespace {

constexpr std::array<std::string_view, 15> kContextTypes = {
    "function_definition", "function_declaration", "class_definition",
    "class_declaration",   "method_definition",    "method_declaration",
    "assignment",          "variable_declarator",  "call",
    "call_expression",     "import_statement",     "import_from_statement",
    "attribute",           "member_expression",    "selector_expression"};

bool IsContextType(std::string_view t) {
  for (std::string_view c : kContextTypes) {
    if (c == t) return true;
  }
  return false;
}

bool IsDeclarationParent(std::string_view t) {
  return t == "function_definition" || t == "function_declaration" || t == "class_definition" ||
         t == "class_declaration" || t == "type_alias_declaration" ||
         t == "interface_declaration" || t == "method_definition" || t == "method_declaration";
}

bool IsDefinitionContext(std::string_view t) {
  return t == "assignment" || t == "function_definition" || t == "function_declaration" ||
         t == "class_definition" || t == "class_declaration";
}

// Whether the node's decoded text equals `symbol`, without decoding in the
// common case.
bool TextEquals(TSNode node, std::string_view source, std::string_view symbol) {
  size_t start = ts_node_start_byte(node);
  size_t end = ts_node_end_byte(node);
  if (start > source.size()) start = source.size();
  if (end > source.size()) end = source.size();
  if (end < start) end = start;
  const std::string_view raw = source.substr(start, end - start);
  if (raw == symbol) return true;
  // Malformed bytes decode to U+FFFD; only then can unequal bytes match.
  if (symbol.find("\xEF\xBF\xBD") == std::string_view::npos) return false;
  return DecodeUtf8Lossy(raw) == symbol;
}

class LineIndex {
 public:
  explicit LineIndex(std::string_view source) : source_(source) {}
  // The row-th piece of the source split at line feeds, decoded, trailing
  // white space removed; empty past the last piece.
  std::string Line(uint32_t row) {
    if (starts_.empty()) {
      starts_.push_back(0);
      for (size_t i = 0; i < source_.size(); ++i) {
        if (source_[i] == '\n') starts_.push_back(i + 1);
      }
    }
    if (row >= starts_.size()) return std::string();
    const size_t begin = starts_[row];
    const size_t end = row + 1 < starts_.size() ? starts_[row + 1] - 1 : source_.size();
    const std::string decoded = DecodeUtf8Lossy(source_.substr(begin, end - begin));
    return std::string(RStripSpace(decoded));
  }

 private:
  std::string_view source_;
  std::vector<size_t> starts_;
};

}  // namespace

void WalkForReferences(TSNode node, std::string_view symbol, std::string_view source,
                       bool skip_definition, std::vector<Reference>* out) {
  // Ancestor types, outermost first; those above `node` come first.
  std::vector<std::string_view> ancestors;
  for (TSNode p = ts_node_parent(node); !ts_node_is_null(p); p = ts_node_parent(p)) {
    ancestors.push_back(TypeOf(p));
  }
  std::reverse(ancestors.begin(), ancestors.end());
  LineIndex lines(source);

  auto inside_string_or_comment = [&]() {
    for (std::string_view t : ancestors) {
      if (IsStringOrCommentType(t)) return true;
    }
    return false;
  };

  auto visit = [&](TSNode current) {
    const std::string_view t = TypeOf(current);
    const bool identifier = t == "identifier";
    const bool field = t == "field_identifier";
    const bool property = t == "property_identifier";
    if (!identifier && !field && !property) return;
    if (!TextEquals(current, source, symbol)) return;
    if (inside_string_or_comment()) return;
    std::string context;
    if (identifier) {
      context = "reference";
      for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        if (IsContextType(*it)) {
          context = std::string(*it);
          break;
        }
      }
      if (skip_definition && IsDefinitionContext(context)) return;
      if (!ancestors.empty() && IsDeclarationParent(ancestors.back())) return;
    } else if (field) {
      context = "member_access";
    } else {
      if (!ancestors.empty()) {
        const std::string_view p = ancestors.back();
        if (p == "method_definition" || p == "property_definition" ||
            p == "public_field_definition")
          return;
      }
      context = "property_access";
    }
    const TSPoint at = ts_node_start_point(current);
    out->push_back(Reference{at.row + 1, at.column, lines.Line(at.row), std::move(context)});
  };

  TSTreeCursor cursor = ts_tree_cursor_new(node);
  uint32_t depth = 0;
  while (true) {
    const TSNode current = ts_tree_cursor_current_node(&cursor);
    visit(current);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      ancestors.push_back(TypeOf(current));
      ++depth;
      continue;
    }
    bool moved = false;
    while (depth > 0) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
        break;
      }
      ts_tree_cursor_goto_parent(&cursor);
      ancestors.pop_back();
      --depth;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
}

}  // namespace quillon::symbols

// Reference search: a pre-order walk with an explicit stack that keeps, per
// ancestor level, its type, whether a string or comment encloses it and the
// nearest context type, so each use is judged from its parent's level alone
// (time linear in the tree, however deep) and deep trees cannot exhaust the
// stack. Records carry no line text; SourceLines decodes each line once.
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

// The context word a type stands for (static text), or null when it is none.
const std::string_view* ContextType(std::string_view t) {
  for (const std::string_view& c : kContextTypes) {
    if (c == t) return &c;
  }
  return nullptr;
}

constexpr std::string_view kReference = "reference";
constexpr std::string_view kMemberAccess = "member_access";
constexpr std::string_view kPropertyAccess = "property_access";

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

// What the tests of a use need of one ancestor level, kept on the walk's
// stack so no use looks at more than its nearest level.
struct Level {
  std::string_view type;
  bool in_string_or_comment;  // this level or one above it is a string or comment
  std::string_view context;   // the nearest context type at or above it, "" for none
};

Level Below(const Level* above, std::string_view type) {
  Level level{type, IsStringOrCommentType(type), ""};
  if (above != nullptr) level.in_string_or_comment |= above->in_string_or_comment;
  if (const std::string_view* c = ContextType(type)) {
    level.context = *c;
  } else if (above != nullptr) {
    level.context = above->context;
  }
  return level;
}

}  // namespace

std::string SourceLines::Text(uint32_t row) {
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

void WalkForReferences(TSNode node, std::string_view symbol, std::string_view source,
                       bool skip_definition, std::vector<Reference>* out) {
  // One level per ancestor of the current node, the root's first.
  std::vector<Level> levels;
  for (std::string_view t : AncestorTypes(node)) {
    levels.push_back(Below(levels.empty() ? nullptr : &levels.back(), t));
  }

  auto visit = [&](TSNode current) {
    const std::string_view t = TypeOf(current);
    const bool identifier = t == "identifier";
    const bool field = t == "field_identifier";
    const bool property = t == "property_identifier";
    if (!identifier && !field && !property) return;
    if (!TextEquals(current, source, symbol)) return;
    const Level* parent = levels.empty() ? nullptr : &levels.back();
    if (parent != nullptr && parent->in_string_or_comment) return;
    std::string_view context;
    if (identifier) {
      context = parent != nullptr && !parent->context.empty() ? parent->context : kReference;
      if (skip_definition && IsDefinitionContext(context)) return;
      if (parent != nullptr && IsDeclarationParent(parent->type)) return;
    } else if (field) {
      context = kMemberAccess;
    } else {
      if (parent != nullptr) {
        const std::string_view p = parent->type;
        if (p == "method_definition" || p == "property_definition" ||
            p == "public_field_definition")
          return;
      }
      context = kPropertyAccess;
    }
    const TSPoint at = ts_node_start_point(current);
    out->push_back(Reference{at.row + 1, at.column, context});
  };

  TSTreeCursor cursor = ts_tree_cursor_new(node);
  uint32_t depth = 0;
  while (true) {
    const TSNode current = ts_tree_cursor_current_node(&cursor);
    visit(current);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      levels.push_back(Below(levels.empty() ? nullptr : &levels.back(), TypeOf(current)));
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
      levels.pop_back();
      --depth;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
}

}  // namespace quillon::symbols

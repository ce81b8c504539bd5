// Owning wrappers over the tree-sitter runtime (contract in ts_runtime.h):
// parsers are pooled per grammar and never shared by two parses at once;
// node walks use cursors and never recurse.
#include "core/symbols/ts_runtime.h"

#include <algorithm>
#include <limits>

#include "core/base/decode.h"
#include "core/symbols/parse_arena.h"

namespace quillon::symbols {

Result<std::shared_ptr<Grammar>> Grammar::Create(const TSLanguage* language) {
  if (language == nullptr) return Status::InvalidArgument("Language pointer is null");
  const uint32_t version = ts_language_version(language);
  if (version < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION ||
      version > TREE_SITTER_LANGUAGE_VERSION) {
    return Status::InvalidArgument("Incompatible Language version " + std::to_string(version) +
                                   ". Must be between " +
                                   std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) +
                                   " and " + std::to_string(TREE_SITTER_LANGUAGE_VERSION));
  }
  InstallArenaAllocator();
  return std::shared_ptr<Grammar>(new Grammar(language));
}

Grammar::~Grammar() {
  for (TSParser* p : idle_) ts_parser_delete(p);
}

TSParser* Grammar::Borrow() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      TSParser* p = idle_.back();
      idle_.pop_back();
      return p;
    }
  }
  TSParser* p = ts_parser_new();
  ts_parser_set_language(p, language_);  // the version was checked in Create
  return p;
}

void Grammar::Return(TSParser* parser) const {
  // Setting the language again makes the grammar's scanner afresh. A reset
  // alone leaves scanner state behind: Python's remembers being inside an
  // f-string, and the next file parsed then loses its indentation.
  ts_parser_set_language(parser, language_);
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(parser);
}

Result<std::shared_ptr<Tree>> Grammar::Parse(std::string_view source) const {
  if (source.size() > std::numeric_limits<uint32_t>::max()) {
    return Status::InvalidArgument("source is too large to parse");
  }
  TSParser* parser = Borrow();
  TSTree* tree =
      ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
  Return(parser);
  if (tree == nullptr) return Status::Error("the parser gave no syntax tree");
  return std::make_shared<Tree>(tree);
}

Status Grammar::Visit(std::string_view source,
                      const std::function<void(TSNode root)>& visit) const {
  if (source.size() > std::numeric_limits<uint32_t>::max()) {
    return Status::InvalidArgument("source is too large to parse");
  }
  ArenaScope arena;
  // A parser of its own, made in the arena: a pooled one would keep arena
  // blocks (its stack, its reusable subtrees) past the scope.
  struct OwnParser {
    TSParser* parser = ts_parser_new();
    // Deleting it runs the grammar's scanner clean-up, whose state lives
    // in ordinary memory; the parser's own blocks go with the arena.
    ~OwnParser() { ts_parser_delete(parser); }
  } own;
  ts_parser_set_language(own.parser, language_);
  TSTree* tree = ts_parser_parse_string(own.parser, nullptr, source.data(),
                                        static_cast<uint32_t>(source.size()));
  if (tree == nullptr) return Status::Error("the parser gave no syntax tree");
  // The tree is never deleted node by node: closing the arena frees it.
  visit(ts_tree_root_node(tree));
  return Status::OK();
}

std::vector<TSNode> Children(TSNode node) {
  std::vector<TSNode> out;
  const uint32_t n = ts_node_child_count(node);
  if (n == 0) return out;
  out.reserve(n);
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

TSNode ChildByType(TSNode node, std::string_view type) {
  TSNode found{};
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (TypeOf(child) == type) {
        found = child;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

TSNode DescendantByType(TSNode node, std::string_view type) {
  TSNode found{};
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  // Pre-order over the proper descendants: down first, then along, then up
  // until a sibling exists, never climbing above `node`.
  if (!ts_tree_cursor_goto_first_child(&cursor)) {
    ts_tree_cursor_delete(&cursor);
    return found;
  }
  uint32_t depth = 1;
  while (true) {
    TSNode current = ts_tree_cursor_current_node(&cursor);
    if (TypeOf(current) == type) {
      found = current;
      break;
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) {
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
      --depth;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

std::string NodeText(TSNode node, std::string_view source) {
  size_t start = ts_node_start_byte(node);
  size_t end = ts_node_end_byte(node);
  if (start > source.size()) start = source.size();
  if (end > source.size()) end = source.size();
  if (end < start) end = start;
  return DecodeUtf8Lossy(source.substr(start, end - start));
}

bool IsStringOrCommentType(std::string_view type) {
  return type == "string" || type == "string_literal" || type == "comment" ||
         type == "line_comment" || type == "block_comment" || type == "docstring" ||
         type == "fstring";
}

bool InsideStringOrComment(TSNode node) {
  for (std::string_view t : AncestorTypes(node)) {
    if (IsStringOrCommentType(t)) return true;
  }
  return false;
}

std::vector<std::string_view> AncestorTypes(TSNode node) {
  std::vector<std::string_view> out;
  if (ts_node_is_null(node)) return out;
  const TSNode root = ts_tree_root_node(node.tree);
  if (ts_node_eq(root, node)) return out;
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  // Down from the root into the child that spans the node's bytes. Only a
  // node of no width can be spanned by two siblings (the one ending where
  // it stands, and its own parent); when the descent took the wrong one it
  // does not meet the node, and the parents are climbed instead.
  bool found = false;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  while (!found) {
    const TSNode current = ts_tree_cursor_current_node(&cursor);
    if (!ts_tree_cursor_goto_first_child(&cursor)) break;
    out.push_back(TypeOf(current));
    bool descend = false;
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      if (ts_node_eq(child, node)) {
        found = true;
        break;
      }
      if (ts_node_start_byte(child) > start) break;
      if (ts_node_end_byte(child) >= end) {
        descend = true;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
    if (!descend) break;
  }
  ts_tree_cursor_delete(&cursor);
  if (found) return out;
  out.clear();
  for (TSNode p = ts_node_parent(node); !ts_node_is_null(p); p = ts_node_parent(p)) {
    out.push_back(TypeOf(p));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace quillon::symbols

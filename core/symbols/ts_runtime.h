// The tree-sitter C runtime behind small owning types. What can go wrong
// here: a grammar built for a language ABI this runtime cannot read, a
// parser shared by two threads, a tree freed while a node still points into
// it, recursion on a deep tree. Guarantees: a Grammar refuses an unreadable
// language up front; each parse borrows a parser no other thread holds; a
// Tree lives as long as any shared_ptr to it; every walk here is iterative.
#ifndef QUILLON_CORE_SYMBOLS_TS_RUNTIME_H_
#define QUILLON_CORE_SYMBOLS_TS_RUNTIME_H_

#include <tree_sitter/api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace quillon::symbols {

// A parsed syntax tree; nodes taken from it stay valid while it lives.
class Tree {
 public:
  explicit Tree(TSTree* tree) : tree_(tree) {}
  ~Tree() { ts_tree_delete(tree_); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  TSNode root() const { return ts_tree_root_node(tree_); }

 private:
  TSTree* tree_;
};

// One grammar's language definition and the parsers made for it. Parsers
// are pooled: a parse borrows one for its duration, so any number of
// threads may parse at once and no parser ever serves two of them; a
// parser comes back with a fresh scanner, so no parse sees another's state.
class Grammar {
 public:
  // Fails (InvalidArgument) for a null pointer or a language ABI outside
  // what the linked runtime reads.
  static Result<std::shared_ptr<Grammar>> Create(const TSLanguage* language);
  ~Grammar();
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  const TSLanguage* language() const { return language_; }

  // Parses `source` whole. Fails only for a source over 4 GiB or when the
  // runtime gives no tree. The tree is plain malloc memory and may be kept
  // and freed on any thread.
  Result<std::shared_ptr<Tree>> Parse(std::string_view source) const;

  // Parses `source` in this thread's arena and calls visit(root). The tree
  // lives only for that call: whatever visit keeps must be copied out (no
  // node, no cursor). Cheaper than Parse for a tree read once: no parser
  // is shared, nothing is freed node by node. Fails like Parse; an
  // exception from visit propagates after the arena is dropped.
  Status Visit(std::string_view source, const std::function<void(TSNode root)>& visit) const;

 private:
  explicit Grammar(const TSLanguage* language) : language_(language) {}
  TSParser* Borrow() const;
  void Return(TSParser* parser) const;

  const TSLanguage* language_;
  mutable std::mutex mu_;
  mutable std::vector<TSParser*> idle_;
};

// The direct children of `node` (named and anonymous) in source order,
// read with a cursor (ts_node_child(i) walks from the first child each time).
std::vector<TSNode> Children(TSNode node);

// First direct child whose type is `type`; a null node when none.
TSNode ChildByType(TSNode node, std::string_view type);

// First proper descendant of type `type` in depth-first pre-order; a null
// node when none. Iterative.
TSNode DescendantByType(TSNode node, std::string_view type);

inline std::string_view TypeOf(TSNode node) { return ts_node_type(node); }

// The node's bytes of `source` (offsets clamped to it), decoded as UTF-8
// with U+FFFD for malformed sequences.
std::string NodeText(TSNode node, std::string_view source);

// The name a JavaScript declarator binds: its first child when that is a
// plain identifier. A destructuring pattern binds no single name, and the
// value after "=" (which may itself be an identifier) is never the name.
inline TSNode DeclaratorName(TSNode declarator) {
  if (ts_node_child_count(declarator) == 0) return TSNode{};
  TSNode first = ts_node_child(declarator, 0);
  return TypeOf(first) == "identifier" ? first : TSNode{};
}

inline uint32_t StartLine(TSNode node) { return ts_node_start_point(node).row + 1; }
inline uint32_t EndLine(TSNode node) { return ts_node_end_point(node).row + 1; }
inline uint32_t StartColumn(TSNode node) { return ts_node_start_point(node).column; }

// The node types that make an ancestor a string or a comment.
bool IsStringOrCommentType(std::string_view type);

// True when some ancestor of `node` (not the node itself) is a string or a
// comment.
bool InsideStringOrComment(TSNode node);

// The types of `node`'s ancestors, the root's first; the node's own type is
// not among them. One descent from the root, reading each level's children
// once: climbing parent by parent costs the square of the depth, as the
// runtime finds each parent by descending from the root.
std::vector<std::string_view> AncestorTypes(TSNode node);

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_TS_RUNTIME_H_

// Definitions, references and outlines read from a tree-sitter syntax tree.
// Risks: recursion on deeply nested source, offsets past the bytes handed
// in, quadratic child access. Guarantees: the Python and reference walks use
// explicit stacks, the JavaScript walk is bounded in depth, every text is cut
// with clamped offsets and decoded lossily, children are read by cursor.
#ifndef QUILLON_CORE_SYMBOLS_EXTRACT_H_
#define QUILLON_CORE_SYMBOLS_EXTRACT_H_

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/symbols/records.h"

namespace quillon::symbols {

// Appends the definitions found under `node` (its direct children, and the
// bodies each family descends into), `parent` naming the enclosing one.
void ExtractPythonDefinitions(TSNode node, std::string_view source, const ParentName& parent,
                              std::vector<Definition>* out);
void ExtractJsTsDefinitions(TSNode node, std::string_view source, const ParentName& parent,
                            std::vector<Definition>* out);
void ExtractGoDefinitions(TSNode node, std::string_view source, const ParentName& parent,
                          std::vector<Definition>* out);

// The definitions of a whole tree of the given family.
std::vector<Definition> ExtractDefinitions(Family family, TSNode root, std::string_view source);

// Appends every use of `symbol` (UTF-8) at or below `node`: identifiers,
// field and property names outside strings and comments, minus the names
// declarations introduce. Ancestors above `node` count for the string and
// context tests. `skip_definition` also drops uses inside assignments and
// function or class definitions. Time is linear in the nodes below `node`
// (plus one descent from the root to it): what the string and context
// tests need of the ancestors is kept on the walk's stack, per level.
void WalkForReferences(TSNode node, std::string_view symbol, std::string_view source,
                       bool skip_definition, std::vector<Reference>* out);

// The text a reference quotes: the row-th piece of the source split at line
// feeds (0-based), decoded with U+FFFD for malformed bytes, trailing white
// space removed; empty past the last piece. The line starts are found once,
// on the first call; each call decodes only its own line.
class SourceLines {
 public:
  explicit SourceLines(std::string_view source) : source_(source) {}
  std::string Text(uint32_t row);

 private:
  std::string_view source_;
  std::vector<size_t> starts_;
};

// File outlines of each family.
Outline PythonOutline(TSNode root, std::string_view source);
Outline JsTsOutline(TSNode root, std::string_view source);
Outline GoOutline(TSNode root, std::string_view source);
Outline BuildOutline(Family family, TSNode root, std::string_view source);

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_EXTRACT_H_

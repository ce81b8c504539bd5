// The plain records the symbol index produces: definitions, references and
// file outlines. All texts are valid UTF-8 (malformed source bytes have
// become U+FFFD); lines are 1-based, columns 0-based byte offsets in a line.
#ifndef QUILLON_CORE_SYMBOLS_RECORDS_H_
#define QUILLON_CORE_SYMBOLS_RECORDS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::symbols {

// Which extractor family reads a tree (JavaScript and TypeScript share one).
enum class Family { kPython, kJsTs, kGo };

// The family of a language name ("python", "javascript", "typescript",
// "go"); nullopt for any other name.
std::optional<Family> FamilyOf(std::string_view language_name);

// The name of the definition a record sits in, shared by every record of
// that body: a class's name is stored once however many members it has
// (copied per member, a 1 MB name over 200,000 members would take
// 200 GB). Null when the record sits in no definition.
using ParentName = std::shared_ptr<const std::string>;

// A shared name for `text`.
inline ParentName MakeParentName(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

struct Definition {
  std::string name;
  std::string kind;
  uint32_t line = 0;
  uint32_t col = 0;
  uint32_t end_line = 0;
  std::string signature;
  ParentName parent;
  std::string node_type;
  // A Python constant whose name has non-ASCII letters: kept only when the
  // name equals its full Unicode upper-casing, which the caller decides.
  bool needs_upper_check = false;
};

// A use of a name. Its line's text is not copied into the record: a
// minified file puts thousands of uses on one line, and a copy per use
// would cost their product. SourceLines (extract.h) gives the text, once
// per line. `context_kind` points into static storage.
struct Reference {
  uint32_t line = 0;
  uint32_t col = 0;
  std::string_view context_kind;
};

struct OutlineEntry {
  enum class Extra { kNone, kName, kParent };
  uint32_t line = 0;
  std::string text;
  Extra extra = Extra::kNone;
  std::string name;                // kName
  ParentName parent;               // kParent (null: None)
  bool needs_upper_check = false;  // as in Definition (Python variables)
};

struct Outline {
  std::vector<OutlineEntry> imports;
  std::vector<OutlineEntry> classes;
  std::vector<OutlineEntry> functions;
  std::vector<OutlineEntry> variables;
};

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_RECORDS_H_

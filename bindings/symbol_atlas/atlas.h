// Shared pieces of routes.symbol_atlas: the syntax-tree wrapper types that
// host modules see, turning core records into Python data, and the
// module's state. Everything here that touches a Python object runs with
// the GIL held; parsing and walking run with it released.
#ifndef QUILLON_BINDINGS_SYMBOL_ATLAS_ATLAS_H_
#define QUILLON_BINDINGS_SYMBOL_ATLAS_ATLAS_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/symbols/records.h"
#include "core/symbols/source_file.h"
#include "core/symbols/ts_runtime.h"

namespace quillon::atlas {

namespace py = pybind11;
using symbols::Definition;
using symbols::Family;
using symbols::Grammar;
using symbols::Outline;
using symbols::Reference;
using symbols::Tree;

// A grammar's language definition (wraps the capsule a grammar package's
// entry point returns).
struct PyLanguage {
  std::shared_ptr<Grammar> grammar;
};

// The parser of one language. Parses borrow pooled runtime parsers, so one
// object serves every thread.
struct PyParser {
  std::shared_ptr<Grammar> grammar;
};

struct PyTree {
  std::shared_ptr<Tree> tree;
};

// A syntax-tree node; it keeps its tree alive.
struct PyNode {
  std::shared_ptr<Tree> tree;
  TSNode node;
};

// The module object (alive for the life of the process once loaded).
py::module_ Module();
void SetModule(py::handle module);

// Source bytes of any object with the buffer protocol, copied.
std::string SourceBytes(py::handle source);

// The limits every parse obeys, read from the module's attributes at the
// start of each query or walk (GIL held); reading them also sets the shared
// parse budget's capacity from _PARSE_BUDGET_BYTES. TypeError or
// ValueError for a value that is not a limit.
struct Limits {
  size_t max_file_bytes = 0;  // _MAX_FILE_BYTES: larger sources are not parsed
  int64_t settle_ns = 0;  // _SETTLE_SECONDS: how old a file's times must be for its stamp to count
  size_t index_budget_bytes = 0;  // _INDEX_BUDGET_BYTES: what one index's records may take
};
Limits CurrentLimits();

// The bytes of a buffer-protocol object, copied, or nullopt (nothing
// copied) when there are more than `max_bytes`.
std::optional<std::string> SourceBytesWithin(py::handle source, size_t max_bytes);

// ReadSource under the shared parse budget, the file's size refused before
// it is opened (GIL not held).
symbols::SourceRead ReadSourceWithinBudget(const std::string& path, size_t max_bytes);

// Parses `source` under the shared parse budget, in the thread's arena, and
// calls visit(root) (GIL not held).
Status VisitSource(const Grammar& grammar, std::string_view source,
                   const std::function<void(TSNode)>& visit);

// The node argument of a helper (TypeError for anything else).
PyNode& NodeArg(py::handle node);

void DefineTreeTypes(py::module_& m);
void DefineQueries(py::module_& m);
void DefineProjectIndex(py::module_& m);

// What a file's suffix maps to: nullopt when the suffix has no parser.
struct Route {
  std::shared_ptr<Grammar> grammar;
  std::optional<Family> family;  // nullopt: a language no extractor knows
};
// Looks `ext` (already lower-cased, as the caller has it) up in the
// module's suffix table and parser registry, as get_parser does.
std::optional<Route> RouteForSuffix(py::handle ext);

// One str per shared parent name while a reply is made (GIL held): the
// members of one class share their parent's object, as they share its
// text (records.h's ParentName), so a 1 MB class name over thousands of
// members is one str. Keyed by where the text lies and its length (an empty
// text may lie where another begins), so it lives no longer than the
// records it was made for.
class ParentStrs {
 public:
  py::object Get(std::string_view text);

 private:
  std::map<std::pair<const char*, size_t>, py::object> made_;
};
// Python data from core records.
py::dict DefinitionDict(const Definition& d, ParentStrs* parents = nullptr);
// The same from a definition's parts (a packed record's).
struct DefinitionParts {
  std::string_view name, kind, signature, node_type;
  std::optional<std::string_view> parent;
  uint32_t line = 0, col = 0, end_line = 0;
};
py::dict DefinitionDict(const DefinitionParts& d, ParentStrs* parents = nullptr);
// Whether a name equals its full Unicode upper-casing (GIL held).
bool UpperUnchanged(std::string_view name);
// Whether a definition is listed: constants only when their name is its
// own upper-casing.
bool Listed(const Definition& d);
py::list DefinitionList(const std::vector<Definition>& defs);  // the listed ones
// The text of each line that holds a reference, decoded once per line (row
// 0-based to text; GIL not held).
using QuotedLines = std::unordered_map<uint32_t, std::string>;
QuotedLines QuoteLines(const std::vector<Reference>& refs, std::string_view source);
// Appends each reference's record to `target` in order (GIL held): a plain
// list directly, anything else through its append method. The records
// of one line share its text and line number objects, so memory grows with
// the lines quoted plus a small dict per reference, never with their
// product; `quoted` is consumed as the texts become Python objects.
void AppendReferences(const std::vector<Reference>& refs, QuotedLines quoted, py::handle target);
py::dict OutlineDict(const Outline& o);

// The definitions of one file's bytes (GIL not held).
struct Extracted {
  Status status;
  std::vector<Definition> definitions;
  // The stamp of the file the definitions came from, when it vouches for
  // them on a later walk.
  std::optional<symbols::FileStamp> stamp;
  // may_start said no: nothing was read or parsed.
  bool skipped = false;
};
Extracted ExtractBytes(const Route& route, std::string_view source);
// Reads the file first, within the limits: unreadable, not a regular file,
// over the size limit or not text gives no definitions. `may_start`, when
// given, is asked once the parse budget has let the file in, just before it
// is read: false skips the file.
Extracted ExtractFile(const Route& route, const std::string& path, const Limits& limits,
                      const std::function<bool()>& may_start = {});

// extract_definitions(filepath, source_bytes) for callers inside the module,
// with the settled stamp and path of the file read, when one was.
struct IndexedFile {
  py::list definitions;
  std::vector<Definition> listed;           // what `definitions` was made from, in its order
  std::optional<Route> route;               // the parser and extractor used, if any
  std::optional<symbols::FileStamp> stamp;  // set only for a file read from disk, settled
  std::string path;  // the file looked for on disk (fsencoded), read or found unreadable
};
IndexedFile ExtractForIndex(py::handle filepath, py::handle source_bytes);
py::list ExtractDefinitionsFor(py::handle filepath, py::handle source_bytes);

}  // namespace quillon::atlas

#endif  // QUILLON_BINDINGS_SYMBOL_ATLAS_ATLAS_H_

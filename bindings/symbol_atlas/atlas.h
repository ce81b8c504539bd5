// Shared pieces of routes.symbol_atlas: the syntax-tree wrapper types that
// host modules see, turning core records into Python data, and the
// module's state. Everything here that touches a Python object runs with
// the GIL held; parsing and walking run with it released.
#ifndef QUILLON_BINDINGS_SYMBOL_ATLAS_ATLAS_H_
#define QUILLON_BINDINGS_SYMBOL_ATLAS_ATLAS_H_

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/symbols/records.h"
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

// The UTF-8 of a str; nullopt for anything else, and for a str that has no
// UTF-8 form (lone surrogates), which then simply matches nothing.
std::optional<std::string> TextOf(py::handle value);

// Source bytes of any object with the buffer protocol, copied.
std::string SourceBytes(py::handle source);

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

// Python data from core records.
py::dict DefinitionDict(const Definition& d);
py::list DefinitionList(const std::vector<Definition>& defs);  // drops non-upper-case constants
py::dict ReferenceDict(const Reference& r);
py::dict OutlineDict(const Outline& o);

// The definitions of one file's bytes (GIL not held).
struct Extracted {
  Status status;
  std::vector<Definition> definitions;
};
Extracted ExtractBytes(const Route& route, std::string_view source);
// Reads the file first: unreadable or not a regular file gives no definitions.
Extracted ExtractFile(const Route& route, const std::string& path);

// extract_definitions(filepath, source_bytes) for callers inside the module.
py::list ExtractDefinitionsFor(py::handle filepath, py::handle source_bytes);

}  // namespace quillon::atlas

#endif  // QUILLON_BINDINGS_SYMBOL_ATLAS_ATLAS_H_

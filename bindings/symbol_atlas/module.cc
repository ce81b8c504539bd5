// routes.symbol_atlas: the source symbol index, a library for host modules
// (no routes). Loading decides whether the grammar packages are usable,
// builds one parser per language, defines the query functions and
// ProjectIndex, and creates `project_index`; it starts no thread and reads
// no file. Risks: a second load building a second index, a grammar the
// runtime rejects taking the import down, C++ exceptions escaping into the
// interpreter. Guarantees: the module loads once per process (a re-import
// yields the first module object), a grammar failure is one printed line,
// every C++ failure reaches Python as an exception.
#include <pybind11/pybind11.h>

#include "bindings/symbol_atlas/atlas.h"
#include "core/symbols/index_store.h"
#include "core/symbols/parse_budget.h"

namespace quillon::atlas {
namespace {

PyObject* g_loaded = nullptr;  // the module of the one successful load

// Larger sources are generated bundles and data, not code anyone browses;
// their syntax trees take some 50 bytes per source byte.
constexpr size_t kMaxFileBytes = 2 * 1024 * 1024;
// Longer than the coarsest file-time tick in use (FAT's two seconds).
constexpr double kSettleSeconds = 2.0;

// The grammar packages, in import order, with their module names here and
// the entry point that hands out each language.
struct GrammarPackage {
  const char* language;
  const char* package;
  const char* alias;
  const char* entry;
};
constexpr GrammarPackage kGrammars[] = {
    {"python", "tree_sitter_python", "tspython", "language"},
    {"javascript", "tree_sitter_javascript", "tsjs", "language"},
    {"typescript", "tree_sitter_typescript", "tsts", "language_typescript"},
    {"go", "tree_sitter_go", "tsgo", "language"},
};

void InitParsers(py::module_& m) {
  if (!py::bool_(m.attr("_HAS_TREE_SITTER"))) return;
  py::object cache = m.attr("_LANGUAGE_CACHE");
  if (py::len(cache) > 0) return;
  for (const GrammarPackage& g : kGrammars) {
    try {
      py::object definition = m.attr(g.alias).attr(g.entry)();
      py::object language = m.attr("Language")(definition);
      py::object parser = m.attr("Parser")(language);
      py::dict entry;
      entry["parser"] = parser;
      cache[py::str(g.language)] = entry;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::print(py::str("[AST] Failed to initialize parsers: ") + py::str(e.value()),
                py::arg("flush") = true);
      return;
    }
  }
}

void Load(py::module_ m) {
  SetModule(m);
  m.attr("os") = py::module_::import("os");
  m.attr("threading") = py::module_::import("threading");
  m.attr("time") = py::module_::import("time");
  m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");

  // Our own syntax-tree types stand where the parsing library's would.
  DefineTreeTypes(m);
  bool has_tree_sitter = true;
  for (const GrammarPackage& g : kGrammars) {
    try {
      m.attr(g.alias) = py::module_::import(g.package);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      has_tree_sitter = false;  // silently: every query then answers empty
      break;
    }
  }
  m.attr("_HAS_TREE_SITTER") = has_tree_sitter;
  m.attr("_LANGUAGE_PARSERS") = py::dict();
  m.attr("_LANGUAGE_CACHE") = py::dict();
  py::set skip;
  for (const char* name : {".git", "__pycache__", "node_modules", ".venv", "venv", ".idea",
                           ".vscode", "dist", "build", ".next", ".quillon"}) {
    skip.add(py::str(name));
  }
  m.attr("_SKIP_DIRS") = skip;
  py::dict exts;
  for (auto [suffix, language] : {std::pair{".py", "python"},
                                  {".js", "javascript"},
                                  {".mjs", "javascript"},
                                  {".cjs", "javascript"},
                                  {".jsx", "javascript"},
                                  {".ts", "typescript"},
                                  {".tsx", "typescript"},
                                  {".go", "go"}}) {
    exts[py::str(suffix)] = py::str(language);
  }
  m.attr("_SOURCE_EXTENSIONS") = exts;
  // The limits of every parse (read at the start of each query and walk).
  // A source larger than _MAX_FILE_BYTES is not parsed; the sources being
  // parsed at once hold at most _PARSE_BUDGET_BYTES (a larger one waits
  // until the others are done); a file whose times lie within
  // _SETTLE_SECONDS of its read is read again by the next walk; an index
  // holds records of at most _INDEX_BUDGET_BYTES.
  m.attr("_MAX_FILE_BYTES") = py::int_(kMaxFileBytes);
  m.attr("_PARSE_BUDGET_BYTES") = py::int_(symbols::kDefaultParseBudgetBytes);
  m.attr("_INDEX_BUDGET_BYTES") = py::int_(symbols::kDefaultIndexBudgetBytes);
  m.attr("_SETTLE_SECONDS") = py::float_(kSettleSeconds);

  py::cpp_function init_parsers(
      [](py::args args, py::kwargs kwargs) {
        if (kwargs && kwargs.size() > 0)
          throw py::type_error("_init_parsers() takes no keyword arguments");
        if (args.size() > 0) {
          throw py::type_error("_init_parsers() takes no arguments (" +
                               std::to_string(args.size()) + " given)");
        }
        py::module_ mod = Module();
        InitParsers(mod);
      },
      py::name("_init_parsers"), py::scope(m));
  m.attr("_init_parsers") = init_parsers;
  InitParsers(m);

  DefineQueries(m);
  DefineProjectIndex(m);
  m.attr("project_index") = m.attr("ProjectIndex")();
}

PyObject* Create(PyObject* spec, PyModuleDef*) {
  if (g_loaded != nullptr) {
    Py_INCREF(g_loaded);
    return g_loaded;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

int Exec(PyObject* module) {
  if (module == g_loaded) return 0;
  if (g_loaded != nullptr) {
    PyErr_SetString(
        PyExc_RuntimeError,
        "Module 'symbol_atlas' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  try {
    Load(py::reinterpret_borrow<py::module_>(module));
  } catch (py::error_already_set& e) {
    e.restore();
    return -1;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return -1;
  }
  Py_INCREF(module);
  g_loaded = module;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(Create)},
    {Py_mod_exec, reinterpret_cast<void*>(Exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "symbol_atlas", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quillon::atlas

extern "C" PYBIND11_EXPORT PyObject* PyInit_symbol_atlas() {
  return PyModuleDef_Init(&quillon::atlas::kModule);
}

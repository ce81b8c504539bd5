// Language, Parser, Tree and Node: the syntax-tree types host modules see.
// Risks: a capsule that is not a language, a node outliving its tree, a
// parse holding the GIL or sharing a runtime parser between threads, a
// huge source parsed into gigabytes. Guarantees: only a
// "tree_sitter.Language" capsule of a readable ABI becomes a Language;
// every Node holds its Tree; parses run without the GIL on a parser
// borrowed for that parse alone, within the size limit and the shared
// parse budget.
#include <pybind11/stl.h>

#include "bindings/common/python_gate.h"
#include "bindings/symbol_atlas/atlas.h"
#include "core/symbols/parse_budget.h"

namespace quillon::atlas {
namespace {

// Held for the life of the process (never destroyed: a static Python object
// would be released after the interpreter has finalised).
PyObject* g_module = nullptr;

py::tuple Point(TSPoint p) { return py::make_tuple(p.row, p.column); }

PyNode Wrap(const std::shared_ptr<Tree>& tree, TSNode node) { return PyNode{tree, node}; }

py::object NodeOrNone(const std::shared_ptr<Tree>& tree, TSNode node) {
  if (ts_node_is_null(node)) return py::none();
  return py::cast(Wrap(tree, node));
}

}  // namespace

py::module_ Module() { return py::reinterpret_borrow<py::module_>(g_module); }
void SetModule(py::handle module) {
  Py_XDECREF(g_module);
  g_module = module.inc_ref().ptr();
}

std::string SourceBytes(py::handle source) {
  Py_buffer view;
  if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  std::string out(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return out;
}

PyNode& NodeArg(py::handle node) {
  if (!py::isinstance<PyNode>(node)) {
    throw py::type_error("expected a Node, got " +
                         std::string(py::str(py::type::handle_of(node).attr("__name__"))));
  }
  return node.cast<PyNode&>();
}

void DefineTreeTypes(py::module_& m) {
  py::class_<PyLanguage>(m, "Language")
      .def(py::init([](py::object capsule) {
             if (!PyCapsule_CheckExact(capsule.ptr()) ||
                 !PyCapsule_IsValid(capsule.ptr(), "tree_sitter.Language")) {
               throw py::type_error(
                   "Language() needs a grammar's language capsule, got " +
                   std::string(py::str(py::type::handle_of(capsule).attr("__name__"))));
             }
             auto* language = static_cast<const TSLanguage*>(
                 PyCapsule_GetPointer(capsule.ptr(), "tree_sitter.Language"));
             auto grammar = Grammar::Create(language);
             if (!grammar.ok()) throw py::value_error(grammar.status().message());
             return PyLanguage{*grammar};
           }),
           py::arg("language"))
      .def_property_readonly("version", [](const PyLanguage& l) {
        return ts_language_version(l.grammar->language());
      });

  py::class_<PyParser>(m, "Parser")
      .def(py::init([](const PyLanguage& language) { return PyParser{language.grammar}; }),
           py::arg("language"))
      .def("parse", [](const PyParser& parser, py::object source) {
        // The tree outlives the call, so it is ordinary memory, not an
        // arena's; its size is still bounded by the limit, and the parse
        // waits its turn in the shared budget.
        const Limits limits = CurrentLimits();
        std::optional<std::string> bytes = SourceBytesWithin(source, limits.max_file_bytes);
        if (!bytes) {
          throw py::value_error("source is larger than " + std::to_string(limits.max_file_bytes) +
                                " bytes, the most one parse takes (_MAX_FILE_BYTES)");
        }
        Result<std::shared_ptr<Tree>> tree = Status::Error("not parsed");
        {
          glue::GilReleased release;
          symbols::ParseBudget::Lease lease = symbols::SharedParseBudget().Acquire(bytes->size());
          tree = parser.grammar->Parse(*bytes);
        }
        if (!tree.ok()) throw py::value_error(tree.status().message());
        return PyTree{*tree};
      });

  py::class_<PyTree>(m, "Tree").def_property_readonly(
      "root_node", [](const PyTree& t) { return Wrap(t.tree, t.tree->root()); });

  py::class_<PyNode>(m, "Node")
      .def_property_readonly("type",
                             [](const PyNode& n) { return std::string(ts_node_type(n.node)); })
      .def_property_readonly("is_named", [](const PyNode& n) { return ts_node_is_named(n.node); })
      .def_property_readonly("children",
                             [](const PyNode& n) {
                               py::list out;
                               for (TSNode c : symbols::Children(n.node))
                                 out.append(py::cast(Wrap(n.tree, c)));
                               return out;
                             })
      .def_property_readonly(
          "parent", [](const PyNode& n) { return NodeOrNone(n.tree, ts_node_parent(n.node)); })
      .def_property_readonly("start_byte",
                             [](const PyNode& n) { return ts_node_start_byte(n.node); })
      .def_property_readonly("end_byte", [](const PyNode& n) { return ts_node_end_byte(n.node); })
      .def_property_readonly("start_point",
                             [](const PyNode& n) { return Point(ts_node_start_point(n.node)); })
      .def_property_readonly("end_point",
                             [](const PyNode& n) { return Point(ts_node_end_point(n.node)); })
      .def("__eq__",
           [](const PyNode& a, py::object other) {
             if (!py::isinstance<PyNode>(other)) return false;
             const PyNode& b = other.cast<const PyNode&>();
             return a.tree == b.tree && ts_node_eq(a.node, b.node);
           })
      .def("__hash__",
           [](const PyNode& n) {
             return static_cast<py::ssize_t>(reinterpret_cast<uintptr_t>(n.node.id) ^
                                             ts_node_start_byte(n.node));
           })
      .def("__repr__", [](const PyNode& n) {
        const TSPoint s = ts_node_start_point(n.node);
        const TSPoint e = ts_node_end_point(n.node);
        return "<Node type=" + std::string(ts_node_type(n.node)) + ", start_point=(" +
               std::to_string(s.row) + ", " + std::to_string(s.column) + "), end_point=(" +
               std::to_string(e.row) + ", " + std::to_string(e.column) + ")>";
      });
}

}  // namespace quillon::atlas

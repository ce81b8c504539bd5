// ProjectIndex: the project-wide symbol table as Python sees it. The
// table, its records, names and budget are the core's
// (core/symbols/index_store.h); here are the file keys the caller passed,
// the dicts queries hand out, index_file, the queries and the class; the
// walk's hooks are index_walk.cc. Risks: deadlock between the GIL and the
// table lock, dicts kept that nobody holds, a store past the budget, heap
// kept after stores, a key's own code run under the table lock (its
// __eq__ or a signal's handler calling back into the index waits for
// itself). Guarantees: the table lock is only waited for with the GIL
// released and held only for in-memory work, never while a key's
// __eq__, __hash__ or __sizeof__ runs (WithKey); a record becomes a
// dict only when a query hands it out, and that dict is handed out again
// while anyone else holds it; index_file refuses a file that would take
// the index past _INDEX_BUDGET_BYTES and changes nothing then; once stores
// and removals released 4 MiB, the free heap goes back to the system.
#include "bindings/symbol_atlas/project_index.h"

#include <malloc.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "bindings/common/args.h"
#include "bindings/common/python_gate.h"
#include "bindings/common/text.h"
#include "core/symbols/packed_defs.h"

namespace quillon::atlas {

// Owned references, kept for the process's life.
PyObject* g_index_file = nullptr;
PyObject* g_time_time = nullptr;

PyKey MakeKey(py::handle path) {
  const Py_hash_t h = PyObject_Hash(path.ptr());
  if (h == -1) throw py::error_already_set();
  return PyKey{py::reinterpret_borrow<py::object>(path), h};
}

size_t KeyBytes(py::handle key) {
  size_t bytes = 0;
  if (PyUnicode_Check(key.ptr())) {
    bytes = 64 + static_cast<size_t>(PyUnicode_GET_LENGTH(key.ptr())) * PyUnicode_KIND(key.ptr());
  } else if (PyBytes_Check(key.ptr())) {
    bytes = 40 + static_cast<size_t>(PyBytes_GET_SIZE(key.ptr()));
  } else {
    bytes = py::module_::import("sys").attr("getsizeof")(key).cast<size_t>();
  }
  // However large an object says it is, the sums it enters cannot wrap.
  return std::min(bytes, SIZE_MAX / 8);
}

// The table's records of a packed file: its listed definitions (a
// constant whose name has non-ASCII letters only when the interpreter's
// upper-casing leaves it as it is; GIL held), with the dicts handed out for
// them (when there are) as theirs.
std::vector<Record> Records(const Packed& packed, const py::list* dicts) {
  std::vector<Record> out;
  out.reserve(packed->size());
  for (uint32_t i = 0; i < packed->size(); ++i) {
    if (packed->NeedsUpperCheck(i) && !UpperUnchanged(packed->Name(i))) continue;
    py::object dict;
    if (dicts) dict = py::reinterpret_borrow<py::object>((*dicts)[out.size()]);
    out.push_back(Record{packed, i, std::move(dict)});
  }
  return out;
}

// The record's dict, made on first use (GIL and table lock held).
py::object DictOf(IndexState& st, const Record& r, ParentStrs& parents) {
  if (!r.extra) {
    const symbols::DefinitionView v = r.packed->View(r.index);
    r.extra = DefinitionDict(DefinitionParts{v.name, v.kind, v.signature, v.node_type, v.parent,
                                             v.line, v.col, v.end_line},
                             &parents);
    ++st.dicts_made;
  }
  return r.extra.get();
}

// What a definition's dict takes (measured over 150,000 constants).
constexpr size_t kDictBytes = 450;

// Forgets the dicts that only the index holds: nobody can tell a new one
// made for the next query from the old. Runs once the dicts made since the
// last sweep (by queries, or handed out by index_file) are many: half the
// records (so a sweep costs a few steps per dict made), but no more than
// would take a quarter of the index budget, so what the index keeps of
// them stays with what callers still hold (GIL and table lock held).
void SweepDicts(IndexState& st) {
  const size_t by_budget = st.budget_bytes / 4 / kDictBytes;
  if (st.dicts_made < std::max<size_t>(4096, std::min(st.store.records() / 2, by_budget))) return;
  st.store.ForEachRecords([](const std::vector<Record>& records) {
    for (const Record& r : records) {
      if (r.extra && Py_REFCNT(r.extra.get().ptr()) == 1) r.extra = LateObject();
    }
  });
  st.dicts_made = 0;
}

py::tuple PairTuple(IndexState& st, const Store::Pair& p, ParentStrs& parents) {
  return py::make_tuple(p.file().obj, DictOf(st, p.record(), parents));
}

// Stores a file's records when the index budget allows (GIL and table lock
// held): false, with nothing changed, when it does not.
bool StoreFile(IndexState& st, const PyKey& key, size_t key_bytes, std::vector<Record> records,
               symbols::FileOrigin origin, size_t budget) {
  if (!st.store.Store(key, key_bytes, std::move(records), std::move(origin), budget)) return false;
  st.freed_bytes += st.store.TakeFreedBytes();
  return true;
}

// Hands the free heap back once stores have released enough (GIL held,
// table lock not).
void HandBackFreed(IndexState& st) {
  const bool enough = Locked(st, [&] {
    if (st.freed_bytes < kHandBackBytes) return false;
    st.freed_bytes = 0;
    return true;
  });
  if (!enough) return;
  glue::GilReleased release;
  malloc_trim(0);
}

namespace {

using glue::Or;
using glue::Signature;
using symbols::FileOrigin;

py::object IndexFile(py::object self, py::object filepath, py::object source_bytes) {
  IndexState& st = StateOf(self);
  const size_t budget = CurrentLimits().index_budget_bytes;
  IndexedFile f = ExtractForIndex(filepath, source_bytes);
  PyKey key = MakeKey(filepath);
  std::vector<Record> records =
      Records(std::make_shared<const symbols::PackedDefinitions>(f.listed), &f.definitions);
  const size_t dicts = records.size();
  FileOrigin origin;
  // Only a path as text (a str, or a str subclass equal to it) can be the
  // key a walk makes for the same file.
  if (!f.path.empty() && PyUnicode_Check(filepath.ptr())) {
    origin.path = std::move(f.path);
    if (f.stamp && f.route)
      origin = {std::move(origin.path), f.stamp, f.route->grammar, f.route->family};
  } else if (!source_bytes.is_none() && PyUnicode_Check(filepath.ptr())) {
    // Content given for a path a walk may meet: that walk replaces it at
    // the path's turn, so the files before it are not judged against it.
    py::object encoded =
        py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(filepath.ptr()));
    if (!encoded) throw py::error_already_set();
    origin.path = encoded.cast<std::string>();
    origin.given = true;
  }
  const size_t key_bytes = KeyBytes(filepath);  // may run the key's own code: not under the lock
  const bool stored = WithKey(st, key, [&](const PyKey& own) {
    if (!StoreFile(st, own, key_bytes, std::move(records), std::move(origin), budget)) return false;
    st.dicts_made += dicts;  // the index's too once the caller lets go of them
    st.budget_bytes = budget;
    SweepDicts(st);
    return true;
  });
  if (!stored) {
    throw py::value_error("the symbol index is full: storing this file would take it past " +
                          std::to_string(budget) + " bytes (_INDEX_BUDGET_BYTES)");
  }
  HandBackFreed(st);
  return f.definitions;
}

py::object RemoveFile(py::object self, py::object filepath) {
  IndexState& st = StateOf(self);
  PyKey key = MakeKey(filepath);
  // A file left out for the budget has no entry: forgotten by its path (as
  // text, as a walk's key is).
  std::optional<std::string> path;
  if (PyUnicode_Check(filepath.ptr())) {
    py::object encoded =
        py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(filepath.ptr()));
    if (!encoded) throw py::error_already_set();
    path = encoded.cast<std::string>();
  }
  WithKey(st, key, [&](const PyKey& own) {
    st.store.Remove(own);
    if (path) st.store.ForgetLeftOut(*path);
    st.freed_bytes += st.store.TakeFreedBytes();
  });
  HandBackFreed(st);
  return py::none();
}

py::object FindDefinition(py::object self, py::object symbol, py::object search) {
  IndexState& st = StateOf(self);
  py::list out;
  if (std::optional<std::string> name = glue::Utf8(symbol)) {
    Locked(st, [&] {
      SweepDicts(st);
      ParentStrs parents;
      for (const Store::Pair& p : st.store.Find(*name)) out.append(PairTuple(st, p, parents));
    });
  } else {
    py::hash(symbol);  // an unhashable name fails as a dictionary lookup would
  }
  if (!py::bool_(search) || !Module().attr("os").attr("path").attr("isfile")(search).cast<bool>())
    return out;
  py::list own;
  for (py::handle p : out) {
    py::object file = py::reinterpret_borrow<py::tuple>(p)[0];
    if (file.equal(search))
      own.append(py::make_tuple(file, py::reinterpret_borrow<py::tuple>(p)[1]));
  }
  return py::len(own) > 0 ? own : out;
}

py::object AllSymbols(py::object self) {
  IndexState& st = StateOf(self);
  py::dict out;
  Locked(st, [&] {
    SweepDicts(st);
    ParentStrs parents;
    st.store.ForEachName([&](const std::string& name, const std::vector<Store::Pair>& pairs) {
      py::list l;
      for (const Store::Pair& p : pairs) l.append(PairTuple(st, p, parents));
      out[py::str(name)] = l;
    });
  });
  return out;
}

py::object FileDefinitions(py::object self, py::object filepath) {
  IndexState& st = StateOf(self);
  PyKey key = MakeKey(filepath);
  py::list out;
  WithKey(st, key, [&](const PyKey& own) {
    SweepDicts(st);
    ParentStrs parents;
    if (const std::vector<Record>* records = st.store.RecordsOf(own)) {
      for (const Record& r : *records) out.append(DictOf(st, r, parents));
    }
  });
  return out;
}

template <class Body>
void DefineMethod(py::class_<PyProjectIndex>& cls, Signature sig, Body body) {
  cls.def(sig.name, [sig, body](py::object self, py::args args, py::kwargs kwargs) -> py::object {
    return body(self, glue::Bind(sig, args, kwargs, 1));
  });
}

// A read-only property read under the table lock.
template <class Read>
void DefineLocked(py::class_<PyProjectIndex>& cls, const char* name, Read read) {
  cls.def_property_readonly(name, [read](py::object self) {
    IndexState& st = StateOf(self);
    return Locked(st, [&] { return read(st); });
  });
}

}  // namespace

void DefineProjectIndex(py::module_& m) {
  using Args = std::vector<py::object>;
  py::class_<PyProjectIndex> cls(m, "ProjectIndex", py::dynamic_attr());
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
    glue::Bind({"__init__", {"self"}, 1}, args, kwargs, 1);
    return PyProjectIndex{};
  }));
  DefineMethod(cls, {"index_file", {"self", "filepath", "source_bytes"}, 2},
               [](py::object self, Args a) { return IndexFile(self, a[1], Or(a[2], py::none())); });
  // The class holds an instancemethod; a bound method's __func__ is the
  // function inside it.
  py::object method = cls.attr("index_file");
  g_index_file = py::object(py::getattr(method, "__func__", method)).release().ptr();
  DefineMethod(cls, {"remove_file", {"self", "filepath"}, 2},
               [](py::object self, Args a) { return RemoveFile(self, a[1]); });
  DefineMethod(
      cls, {"find_definition", {"self", "symbol", "search_path"}, 2},
      [](py::object self, Args a) { return FindDefinition(self, a[1], Or(a[2], py::none())); });
  DefineMethod(cls, {"get_all_symbols", {"self"}, 1},
               [](py::object self, const Args&) { return AllSymbols(self); });
  DefineMethod(cls, {"get_file_definitions", {"self", "filepath"}, 2},
               [](py::object self, Args a) { return FileDefinitions(self, a[1]); });
  DefineMethod(cls, {"index_project", {"self", "root_path", "max_files", "max_time"}, 2},
               [](py::object self, Args a) {
                 return IndexProject(self, a[1], Or(a[2], py::int_(2000)), Or(a[3], py::int_(15)));
               });
  DefineLocked(cls, "is_indexing", [](IndexState& st) { return st.walks > 0; });
  DefineLocked(cls, "file_count", [](IndexState& st) { return st.store.file_count(); });
  DefineLocked(cls, "symbol_count", [](IndexState& st) { return st.store.name_count(); });
  // Whether the latest walk of this index left files out for its budget.
  DefineLocked(cls, "budget_reached", [](IndexState& st) { return st.budget_reached; });
  cls.def_property_readonly("last_index_time",
                            [](py::object self) { return StateOf(self).last_index_time; });
  g_time_time = py::object(Module().attr("time").attr("time")).release().ptr();
}

}  // namespace quillon::atlas

// The query functions: parser lookup, definitions, references, outlines and
// the node helpers. Risks: blocking the interpreter while reading or
// parsing, a FIFO or folder where a source file is expected, a huge or
// binary file parsed at the cost of seconds and gigabytes, exceptions
// escaping as crashes. Guarantees: the GIL is released around every read,
// parse and walk; only regular files are opened (anything else reads as
// unreadable: no definitions, no outline); a file or given source over the
// size limit, or with a NUL byte in its first block, answers as an
// unreadable file without being parsed; every parse draws on the shared
// parse budget and runs in its thread's arena; failures other than
// unreadable files surface as Python exceptions.
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "bindings/common/args.h"
#include "bindings/common/python_gate.h"
#include "bindings/common/text.h"
#include "bindings/common/timers.h"
#include "bindings/symbol_atlas/atlas.h"
#include "core/symbols/extract.h"
#include "core/symbols/parse_budget.h"

namespace quillon::atlas {
namespace {

using glue::DefineFunction;

// Dictionary keys, made once (never freed: they outlive every record).
struct Keys {
  py::str name{"name"}, kind{"kind"}, line{"line"}, col{"col"}, end_line{"end_line"},
      signature{"signature"}, parent{"parent"}, node_type{"node_type"}, text{"text"},
      context_kind{"context_kind"}, imports{"imports"}, classes{"classes"}, functions{"functions"},
      variables{"variables"};
};
const Keys& K() {
  static const Keys* keys = new Keys();
  return *keys;
}

py::list EntryList(const std::vector<symbols::OutlineEntry>& entries, ParentStrs& parents) {
  const Keys& k = K();
  py::list out;
  for (const symbols::OutlineEntry& e : entries) {
    if (e.needs_upper_check && !UpperUnchanged(e.text)) continue;
    py::dict d;
    d[k.line] = e.line;
    d[k.text] = py::str(e.text);
    if (e.extra == symbols::OutlineEntry::Extra::kName) d[k.name] = py::str(e.name);
    if (e.extra == symbols::OutlineEntry::Extra::kParent)
      d[k.parent] = e.parent ? parents.Get(*e.parent) : py::object(py::none());
    out.append(std::move(d));
  }
  return out;
}

symbols::ParentName ParentArg(const py::object& parent) {
  if (!parent || parent.is_none()) return nullptr;
  if (!py::isinstance<py::str>(parent)) throw py::type_error("parent must be a str or None");
  return symbols::MakeParentName(parent.cast<std::string>());
}

// The suffix as extract_definitions sees it: os.path.splitext, lower-cased.
py::object Suffix(py::handle filepath) {
  py::object ext = Module().attr("os").attr("path").attr("splitext")(filepath)[py::int_(1)];
  return ext.attr("lower")();
}

// The file's text for a query, or nullopt when it cannot be read, is over
// the size limit or is not text. *stamp receives what vouches for it on a
// later walk, *path the bytes of the path read.
std::optional<std::string> ReadSourceText(py::handle filepath, const Limits& limits,
                                          std::optional<symbols::FileStamp>* stamp,
                                          std::string* path) {
  *path = Module().attr("os").attr("fsencode")(filepath).cast<std::string>();
  symbols::SourceRead read;
  {
    glue::GilReleased release;
    read = ReadSourceWithinBudget(*path, limits.max_file_bytes);
  }
  if (read.outcome != symbols::SourceOutcome::kRead) return std::nullopt;
  if (read.stamp && symbols::StampSettled(*read.stamp, read.taken_ns, limits.settle_ns))
    *stamp = read.stamp;
  return std::move(read.bytes);
}

// Route and bytes of a query; nullopt when it answers empty.
struct Prepared {
  Route route;
  std::string source;
  std::optional<symbols::FileStamp> stamp;  // the file's, read from disk and settled
  std::string path;                         // the file read, when one was
};
// *tried receives the path of a file it looked for on disk, read or not.
std::optional<Prepared> Prepare(py::handle filepath, py::handle source_bytes,
                                std::string* tried = nullptr) {
  py::object ext = Suffix(filepath);
  std::optional<Route> route = RouteForSuffix(ext);
  if (!route) return std::nullopt;
  const Limits limits = CurrentLimits();
  Prepared p{*route, {}, std::nullopt, {}};
  if (source_bytes.is_none()) {
    std::optional<std::string> bytes = ReadSourceText(filepath, limits, &p.stamp, &p.path);
    if (tried != nullptr) *tried = p.path;
    if (!bytes) return std::nullopt;
    p.source = std::move(*bytes);
    return p;
  }
  std::optional<std::string> bytes = SourceBytesWithin(source_bytes, limits.max_file_bytes);
  if (!bytes || symbols::LooksBinary(*bytes)) return std::nullopt;
  p.source = std::move(*bytes);
  return p;
}

// Reads a size or count limit from the module: a whole number, 0 or more.
size_t LimitAttr(const py::module_& m, const char* name) {
  py::object v = m.attr(name);
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) {
    throw py::type_error(std::string(name) + " must be an int");
  }
  const long long n = PyLong_AsLongLong(v.ptr());
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::numeric_limits<size_t>::max();  // beyond any size: no limit in practice
  }
  if (n < 0) throw py::value_error(std::string(name) + " must be 0 or more");
  return static_cast<size_t>(n);
}

py::object NoneOr(const py::object& v) { return v ? v : py::object(py::none()); }

}  // namespace

// Whether a name equals its full Unicode upper-casing (the interpreter's).
bool UpperUnchanged(std::string_view name) {
  py::str s(name.data(), name.size());
  return s.attr("upper")().equal(s);
}

Limits CurrentLimits() {
  py::module_ m = Module();
  Limits limits;
  limits.max_file_bytes = LimitAttr(m, "_MAX_FILE_BYTES");
  const size_t budget = LimitAttr(m, "_PARSE_BUDGET_BYTES");
  limits.index_budget_bytes = LimitAttr(m, "_INDEX_BUDGET_BYTES");
  limits.settle_ns = static_cast<int64_t>(glue::RequiredTimerSeconds(m, "_SETTLE_SECONDS") * 1e9);
  symbols::SharedParseBudget().SetCapacity(budget);
  return limits;
}

std::optional<std::string> SourceBytesWithin(py::handle source, size_t max_bytes) {
  Py_buffer view;
  if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  std::optional<std::string> out;
  if (static_cast<size_t>(view.len) <= max_bytes)
    out.emplace(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return out;
}

symbols::SourceRead ReadSourceWithinBudget(const std::string& path, size_t max_bytes) {
  // The lease is sized by what the file holds now; a file over the limit
  // is refused from its size alone, never opened.
  const std::optional<symbols::FileStamp> seen = symbols::StatSource(path);
  if (seen && seen->size > max_bytes) {
    symbols::SourceRead read;
    read.outcome = symbols::SourceOutcome::kTooLarge;
    return read;
  }
  symbols::ParseBudget::Lease lease = symbols::SharedParseBudget().Acquire(seen ? seen->size : 0);
  return symbols::ReadSource(path, max_bytes);
}

Status VisitSource(const Grammar& grammar, std::string_view source,
                   const std::function<void(TSNode)>& visit) {
  symbols::ParseBudget::Lease lease = symbols::SharedParseBudget().Acquire(source.size());
  return grammar.Visit(source, visit);
}

std::optional<Route> RouteForSuffix(py::handle ext) {
  py::module_ m = Module();
  py::object exts = m.attr("_SOURCE_EXTENSIONS");
  if (!exts.contains(ext)) return std::nullopt;
  py::object language = exts[ext];
  py::object cache = m.attr("_LANGUAGE_CACHE");
  if (!cache.contains(language)) return std::nullopt;
  py::object parser = cache[language][py::str("parser")];
  Route route{parser.cast<PyParser&>().grammar, std::nullopt};
  if (std::optional<std::string> name = glue::Utf8(language))
    route.family = symbols::FamilyOf(*name);
  return route;
}

// One str object per distinct kind or node type: a few dozen texts shared
// by every record, rather than two new objects per record. GIL held.
py::object SharedText(const std::string& text) {
  static auto* texts = new std::unordered_map<std::string, py::object>();
  auto it = texts->find(text);
  if (it == texts->end()) it = texts->emplace(text, py::str(text)).first;
  return it->second;
}

py::object ParentStrs::Get(std::string_view text) {
  auto [it, first] = made_.emplace(std::make_pair(text.data(), text.size()), py::object());
  if (first) it->second = py::str(text.data(), text.size());
  return it->second;
}

py::dict DefinitionDict(const Definition& d, ParentStrs* parents) {
  DefinitionParts parts{d.name,       d.kind, d.signature, d.node_type,
                        std::nullopt, d.line, d.col,       d.end_line};
  if (d.parent) parts.parent = *d.parent;
  return DefinitionDict(parts, parents);
}

py::dict DefinitionDict(const DefinitionParts& d, ParentStrs* parents) {
  const Keys& k = K();
  py::dict out;
  out[k.name] = py::str(d.name.data(), d.name.size());
  out[k.kind] = SharedText(std::string(d.kind));
  out[k.line] = d.line;
  out[k.col] = d.col;
  out[k.end_line] = d.end_line;
  out[k.signature] = py::str(d.signature.data(), d.signature.size());
  if (!d.parent) {
    out[k.parent] = py::none();
  } else if (parents) {
    out[k.parent] = parents->Get(*d.parent);
  } else {
    out[k.parent] = py::str(d.parent->data(), d.parent->size());
  }
  out[k.node_type] = SharedText(std::string(d.node_type));
  return out;
}

bool Listed(const Definition& d) { return !d.needs_upper_check || UpperUnchanged(d.name); }

py::list DefinitionList(const std::vector<Definition>& defs) {
  ParentStrs parents;
  py::list out;
  for (const Definition& d : defs) {
    if (Listed(d)) out.append(DefinitionDict(d, &parents));
  }
  return out;
}

QuotedLines QuoteLines(const std::vector<Reference>& refs, std::string_view source) {
  QuotedLines quoted;
  symbols::SourceLines lines(source);
  for (const Reference& r : refs) {
    const uint32_t row = r.line - 1;
    if (quoted.count(row) == 0) quoted.emplace(row, lines.Text(row));
  }
  return quoted;
}

void AppendReferences(const std::vector<Reference>& refs, QuotedLines quoted, py::handle target) {
  const Keys& k = K();
  // A plain list is appended to directly; anything else through its append.
  const bool plain_list = PyList_CheckExact(target.ptr());
  py::object append = plain_list ? py::object() : target.attr("append");
  // One text and one line number object per line, one word per context:
  // every record on a line holds the same objects.
  struct Line {
    py::object text, number;
  };
  std::unordered_map<uint32_t, Line> lines;
  std::unordered_map<std::string_view, py::object> contexts;
  for (const Reference& r : refs) {
    auto line = lines.find(r.line);
    if (line == lines.end()) {
      auto q = quoted.find(r.line - 1);
      py::object text = py::str(q == quoted.end() ? std::string() : q->second);
      if (q != quoted.end()) quoted.erase(q);  // the C++ copy is no longer needed
      line = lines.emplace(r.line, Line{std::move(text), py::int_(r.line)}).first;
    }
    auto context = contexts.find(r.context_kind);
    if (context == contexts.end())
      context = contexts.emplace(r.context_kind, py::str(std::string(r.context_kind))).first;
    py::dict d;
    d[k.line] = line->second.number;
    d[k.col] = r.col;
    d[k.text] = line->second.text;
    d[k.context_kind] = context->second;
    if (!plain_list) {
      append(std::move(d));
    } else if (PyList_Append(target.ptr(), d.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
}

py::dict OutlineDict(const Outline& o) {
  const Keys& k = K();
  py::dict out;
  ParentStrs parents;
  out[k.imports] = EntryList(o.imports, parents);
  out[k.classes] = EntryList(o.classes, parents);
  out[k.functions] = EntryList(o.functions, parents);
  out[k.variables] = EntryList(o.variables, parents);
  return out;
}

Extracted ExtractBytes(const Route& route, std::string_view source) {
  Extracted e;
  e.status = VisitSource(*route.grammar, source, [&](TSNode root) {
    if (route.family) e.definitions = symbols::ExtractDefinitions(*route.family, root, source);
  });
  return e;
}

Extracted ExtractFile(const Route& route, const std::string& path, const Limits& limits,
                      const std::function<bool()>& may_start) {
  Extracted e;
  const std::optional<symbols::FileStamp> seen = symbols::StatSource(path);
  if (seen && seen->size > limits.max_file_bytes)
    return e;  // not opened; looked at again next time
  // One lease for the read and the parse, so bytes waiting for the parser
  // count as well.
  symbols::ParseBudget::Lease lease = symbols::SharedParseBudget().Acquire(seen ? seen->size : 0);
  // Waiting for the budget may have taken a while: a walk asks its limits
  // again here, so nothing starts past them.
  if (may_start && !may_start()) {
    e.skipped = true;
    return e;
  }
  symbols::SourceRead read = symbols::ReadSource(path, limits.max_file_bytes);
  const bool settled =
      read.stamp && symbols::StampSettled(*read.stamp, read.taken_ns, limits.settle_ns);
  switch (read.outcome) {
    case symbols::SourceOutcome::kRead:
      e.status = route.grammar->Visit(read.bytes, [&](TSNode root) {
        if (route.family)
          e.definitions = symbols::ExtractDefinitions(*route.family, root, read.bytes);
      });
      if (e.status.ok() && settled) e.stamp = read.stamp;
      break;
    case symbols::SourceOutcome::kNotText:
      if (settled) e.stamp = read.stamp;  // no definitions, for as long as it stays as it is
      break;
    case symbols::SourceOutcome::kTooLarge:
    case symbols::SourceOutcome::kUnreadable:
      break;
  }
  return e;
}

IndexedFile ExtractForIndex(py::handle filepath, py::handle source_bytes) {
  IndexedFile out;
  std::optional<Prepared> p = Prepare(filepath, source_bytes, &out.path);
  if (!p) return out;
  Extracted e;
  {
    glue::GilReleased release;
    e = ExtractBytes(p->route, p->source);
  }
  if (!e.status.ok()) throw py::value_error(e.status.message());
  ParentStrs parents;
  for (Definition& d : e.definitions) {
    if (!Listed(d)) continue;
    out.definitions.append(DefinitionDict(d, &parents));
    out.listed.push_back(std::move(d));
  }
  out.route = p->route;
  out.stamp = p->stamp;
  out.path = std::move(p->path);
  return out;
}

py::list ExtractDefinitionsFor(py::handle filepath, py::handle source_bytes) {
  return ExtractForIndex(filepath, source_bytes).definitions;
}

void DefineQueries(py::module_& m) {
  DefineFunction(m, {"get_parser", {"ext"}, 1}, [](std::vector<py::object> a) -> py::object {
    py::module_ mod = Module();
    py::object exts = mod.attr("_SOURCE_EXTENSIONS");
    if (!exts.contains(a[0])) return py::none();
    py::object language = exts[a[0]];
    py::object cache = mod.attr("_LANGUAGE_CACHE");
    if (!cache.contains(language)) return py::none();
    return cache[language][py::str("parser")];
  });
  DefineFunction(m, {"_get_child_by_type", {"node", "node_type"}, 2},
                 [](std::vector<py::object> a) {
                   PyNode& n = NodeArg(a[0]);
                   const std::optional<std::string> type = glue::Utf8(a[1]);
                   if (!type) return py::object(py::none());
                   TSNode c = symbols::ChildByType(n.node, *type);
                   return ts_node_is_null(c) ? py::object(py::none()) : py::cast(PyNode{n.tree, c});
                 });
  DefineFunction(m, {"_get_descendant_by_type", {"node", "node_type"}, 2},
                 [](std::vector<py::object> a) {
                   PyNode& n = NodeArg(a[0]);
                   const std::optional<std::string> type = glue::Utf8(a[1]);
                   if (!type) return py::object(py::none());
                   TSNode c;
                   {
                     glue::GilReleased release;
                     c = symbols::DescendantByType(n.node, *type);
                   }
                   return ts_node_is_null(c) ? py::object(py::none()) : py::cast(PyNode{n.tree, c});
                 });
  DefineFunction(m, {"_node_text", {"node", "source_bytes"}, 2}, [](std::vector<py::object> a) {
    PyNode& n = NodeArg(a[0]);
    return py::object(py::str(symbols::NodeText(n.node, SourceBytes(a[1]))));
  });
  DefineFunction(m, {"_node_start_line", {"node"}, 1}, [](std::vector<py::object> a) {
    return py::object(py::int_(symbols::StartLine(NodeArg(a[0]).node)));
  });
  DefineFunction(m, {"_is_inside_string_or_comment", {"node"}, 1}, [](std::vector<py::object> a) {
    return py::object(py::bool_(symbols::InsideStringOrComment(NodeArg(a[0]).node)));
  });

  DefineFunction(m, {"extract_definitions", {"filepath", "source_bytes"}, 1},
                 [](std::vector<py::object> a) {
                   return py::object(ExtractDefinitionsFor(a[0], NoneOr(a[1])));
                 });

  using Extractor =
      void (*)(TSNode, std::string_view, const symbols::ParentName&, std::vector<Definition>*);
  auto define_extractor = [&m](const char* name, Extractor extractor) {
    DefineFunction(m, {name, {"node", "source_bytes", "defs", "parent"}, 3},
                   [extractor](std::vector<py::object> a) {
                     PyNode& n = NodeArg(a[0]);
                     const std::string source = SourceBytes(a[1]);
                     const symbols::ParentName parent = ParentArg(a[3]);
                     std::shared_ptr<Tree> keep = n.tree;
                     const TSNode node = n.node;
                     std::vector<Definition> found;
                     {
                       glue::GilReleased release;
                       extractor(node, source, parent, &found);
                     }
                     py::object append = a[2].attr("append");
                     for (py::handle d : DefinitionList(found)) append(d);
                     return py::object(py::none());
                   });
  };
  define_extractor("_extract_python_definitions", symbols::ExtractPythonDefinitions);
  define_extractor("_extract_js_ts_definitions", symbols::ExtractJsTsDefinitions);
  define_extractor("_extract_go_definitions", symbols::ExtractGoDefinitions);

  DefineFunction(m, {"find_references_ast", {"filepath", "symbol", "source_bytes"}, 2},
                 [](std::vector<py::object> a) -> py::object {
                   std::optional<Prepared> p = Prepare(a[0], NoneOr(a[2]));
                   if (!p) return py::list();
                   const std::optional<std::string> text = glue::Utf8(a[1]);
                   std::vector<Reference> refs;
                   QuotedLines quoted;
                   Status parsed;
                   {
                     glue::GilReleased release;
                     parsed = VisitSource(*p->route.grammar, p->source, [&](TSNode root) {
                       if (text) symbols::WalkForReferences(root, *text, p->source, false, &refs);
                     });
                     if (parsed.ok()) quoted = QuoteLines(refs, p->source);
                   }
                   if (!parsed.ok()) throw py::value_error(parsed.message());
                   py::list out;
                   AppendReferences(refs, std::move(quoted), out);
                   return out;
                 });
  DefineFunction(
      m, {"_walk_for_references", {"node", "symbol", "source_bytes", "refs", "skip_definition"}, 4},
      [](std::vector<py::object> a) -> py::object {
        PyNode& n = NodeArg(a[0]);
        const std::string source = SourceBytes(a[2]);
        const bool skip = a[4] && py::bool_(a[4]);
        const std::optional<std::string> text = glue::Utf8(a[1]);
        if (!text) return py::none();
        const std::string& symbol = *text;
        std::shared_ptr<Tree> keep = n.tree;
        const TSNode node = n.node;
        std::vector<Reference> refs;
        QuotedLines quoted;
        {
          glue::GilReleased release;
          symbols::WalkForReferences(node, symbol, source, skip, &refs);
          quoted = QuoteLines(refs, source);
        }
        AppendReferences(refs, std::move(quoted), a[3]);
        return py::none();
      });

  DefineFunction(m, {"get_file_structure", {"filepath", "source_bytes"}, 1},
                 [](std::vector<py::object> a) -> py::object {
                   std::optional<Prepared> p = Prepare(a[0], NoneOr(a[1]));
                   if (!p) return py::none();
                   Outline o;
                   Status parsed;
                   {
                     glue::GilReleased release;
                     parsed = VisitSource(*p->route.grammar, p->source, [&](TSNode root) {
                       if (p->route.family)
                         o = symbols::BuildOutline(*p->route.family, root, p->source);
                     });
                   }
                   if (!parsed.ok()) throw py::value_error(parsed.message());
                   if (!p->route.family) return py::none();
                   return OutlineDict(o);
                 });
  using Builder = Outline (*)(TSNode, std::string_view);
  auto define_builder = [&m](const char* name, Builder builder) {
    DefineFunction(m, {name, {"root", "source_bytes"}, 2}, [builder](std::vector<py::object> a) {
      PyNode& n = NodeArg(a[0]);
      const std::string source = SourceBytes(a[1]);
      std::shared_ptr<Tree> keep = n.tree;
      const TSNode node = n.node;
      Outline o;
      {
        glue::GilReleased release;
        o = builder(node, source);
      }
      return py::object(OutlineDict(o));
    });
  };
  define_builder("_get_python_structure", symbols::PythonOutline);
  define_builder("_get_js_ts_structure", symbols::JsTsOutline);
  define_builder("_get_go_structure", symbols::GoOutline);
}

}  // namespace quillon::atlas

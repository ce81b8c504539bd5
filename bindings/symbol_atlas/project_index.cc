// ProjectIndex: the Python side of the project symbol index (the table,
// records, names and budget are core/symbols/index_store.h; the walk's
// reading and storing, index_feed.h). Risks: deadlock between the GIL and
// the table lock, a replaced index_file skipped, a host's clock ignored, a
// status flag cleared by the first of two walks, dicts kept that nobody
// holds, a Ctrl-C left waiting for the time limit. Guarantees: the table
// lock is only waited for with the GIL released and held only for
// in-memory work; the walk lists, reads and parses with the GIL released;
// a replaced index_file is called for every file, a replaced time.time or
// a limit that is not a number asked with the GIL; a walk that ends without
// an exception drops the entries of vanished files below its root;
// is_indexing counts the running walks; the free heap is handed back after
// a walk and once stores released enough; a signal pending in the main
// thread is acted on where the time limit is checked; records become dicts
// only when a query hands them out, kept while anyone else holds them.
#include <malloc.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "bindings/common/args.h"
#include "bindings/common/python_gate.h"
#include "bindings/common/text.h"
#include "bindings/symbol_atlas/atlas.h"
#include "core/base/clock.h"
#include "core/symbols/index_feed.h"
#include "core/symbols/index_store.h"
#include "core/symbols/packed_defs.h"
#include "core/symbols/parse_budget.h"
#include "core/symbols/project_walk.h"
#include "core/symbols/walk_limit.h"

namespace quillon::atlas {
namespace {

using glue::Or;
using glue::Signature;
using symbols::FileOrigin;

// A file key as the caller passed it, compared by the interpreter.
struct PyKey {
  py::object obj;
  Py_hash_t hash;
};
struct PyKeys {
  using Key = PyKey;
  static size_t Hash(const PyKey& k) { return static_cast<size_t>(k.hash); }
  // A comparison that fails counts as unequal (the table must never be
  // left half changed by an exception).
  static bool Equal(const PyKey& a, const PyKey& b) {
    if (a.obj.is(b.obj)) return true;
    const int r = PyObject_RichCompareBool(a.obj.ptr(), b.obj.ptr(), Py_EQ);
    if (r < 0) PyErr_Clear();
    return r == 1;
  }
};
// Each record keeps the dict a query handed out for it (see SweepDicts).
using Store = symbols::IndexStore<PyKeys, py::object>;
using Record = Store::Record;
using Packed = std::shared_ptr<const symbols::PackedDefinitions>;

struct IndexState {
  std::mutex mu;
  Store store;
  int walks = 0;
  py::object last_index_time = py::int_(0);
  size_t dicts_made = 0;        // records given dicts since the last sweep
  size_t freed_bytes = 0;       // released by stores since the heap was last handed back
  bool budget_reached = false;  // the latest walk left files out for the index budget
};

// Past this much released by stores, the free heap goes back to the system
// (as after a walk), so an index rewritten in place does not keep it.
constexpr size_t kHandBackBytes = 4 * 1024 * 1024;

// Holds the table lock; waits for it with the GIL released, so a thread
// holding the lock can always get the GIL back.
class TableLock {
 public:
  explicit TableLock(std::mutex& mu) : mu_(mu) {
    if (!mu_.try_lock()) {
      glue::GilReleased release;
      mu_.lock();
    }
  }
  ~TableLock() { mu_.unlock(); }

 private:
  std::mutex& mu_;
};

struct PyProjectIndex {
  std::shared_ptr<IndexState> state = std::make_shared<IndexState>();
};

IndexState& StateOf(py::handle self) { return *self.cast<PyProjectIndex&>().state; }

// Runs `fn` under the table lock (GIL held), and gives what it gives.
template <class Fn>
auto Locked(IndexState& st, Fn&& fn) {
  TableLock lock(st.mu);
  return fn();
}

PyKey MakeKey(py::handle path) {
  const Py_hash_t h = PyObject_Hash(path.ptr());
  if (h == -1) throw py::error_already_set();
  return PyKey{py::reinterpret_borrow<py::object>(path), h};
}

// What a key object takes (a path of any length is counted as it is).
size_t KeyBytes(py::handle key) {
  if (PyUnicode_Check(key.ptr()))
    return 64 + static_cast<size_t>(PyUnicode_GET_LENGTH(key.ptr())) * PyUnicode_KIND(key.ptr());
  if (PyBytes_Check(key.ptr())) return 40 + static_cast<size_t>(PyBytes_GET_SIZE(key.ptr()));
  return py::module_::import("sys").attr("getsizeof")(key).cast<size_t>();
}

// The table's records of a packed file: its listed definitions (a
// constant whose name has non-ASCII letters only when the interpreter's
// upper-casing leaves it as it is; GIL held), with the dicts handed out for
// them (when there are) as theirs.
std::vector<Record> Records(const Packed& packed, const py::list* dicts = nullptr) {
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
  return r.extra;
}

// Forgets the dicts that only the index holds: nobody can tell a new one
// made for the next query from the old. Runs once the dicts made since the
// last sweep are many, so the index keeps only what callers still hold
// (GIL and table lock held).
void SweepDicts(IndexState& st) {
  if (st.dicts_made < std::max<size_t>(65536, st.store.records() / 2)) return;
  st.store.ForEachRecords([](const std::vector<Record>& records) {
    for (const Record& r : records) {
      if (r.extra && Py_REFCNT(r.extra.ptr()) == 1) r.extra = py::object();
    }
  });
  st.dicts_made = 0;
}

py::tuple PairTuple(IndexState& st, const Store::Pair& p, ParentStrs& parents) {
  return py::make_tuple(p.file().obj, DictOf(st, p.record(), parents));
}

// Stores a file's records when the index budget allows (GIL and table lock
// held): false, with nothing changed, when it does not.
bool StoreFile(IndexState& st, const PyKey& key, std::vector<Record> records, FileOrigin origin,
               size_t budget) {
  if (!st.store.Store(key, KeyBytes(key.obj), std::move(records), std::move(origin), budget))
    return false;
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

// Our own index_file (to tell a replaced one) and time.time as loaded (to
// tell a replaced clock); owned references kept for the process's life.
PyObject* g_index_file = nullptr;
PyObject* g_time_time = nullptr;

// The module's `time.time` when a host replaced it (called with the GIL,
// its answers compared as Python objects), else none: the system's clock.
py::object HostClock() {
  py::object t = Module().attr("time").attr("time");
  return t.ptr() == g_time_time ? py::object() : t;
}
py::object Now(const py::object& host_clock) {
  return host_clock ? host_clock() : py::float_(TheSystemClock().WallSeconds());
}

// Whether the calling thread is the interpreter's main thread, the only
// one whose signal handlers run (GIL held).
bool InMainThread() {
  return py::module_::import("threading")
             .attr("main_thread")()
             .attr("ident")
             .cast<unsigned long>() == PyThread_get_thread_ident();
}

class Walk : public symbols::WalkVisitor, public symbols::FeedSink {
 public:
  Walk(py::object self, py::object host_clock, py::object start, py::object max_files,
       py::object max_time, bool bytes_root)
      : self_(std::move(self)),
        clock_(std::move(host_clock)),
        start_(std::move(start)),
        max_files_(std::move(max_files)),
        max_time_(std::move(max_time)),
        bytes_root_(bytes_root),
        main_thread_(InMainThread()) {
    state_ = self_.cast<PyProjectIndex&>().state;
    py::object bound = py::getattr(self_, "index_file");
    const bool own =
        PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == g_index_file;
    if (!own) index_file_ = bound;
    if (!clock_ && IsNumber(max_files_) && IsNumber(max_time_)) {
      std::function<bool()> interrupted;
      if (main_thread_) interrupted = [this] { return Interrupted(); };
      limit_.emplace(TheSystemClock(), start_.cast<double>(), max_time_.cast<double>(),
                     max_files_.cast<double>(), std::move(interrupted));
    }
    if (own) {
      limits_ = CurrentLimits();
      TableLock lock(state_->mu);
      feed_.emplace(this, state_->store.Snapshots(), limits_.max_file_bytes);
    }
  }

  // Taking the GIL throws only when pybind11 cannot make a thread state
  // (out of memory), where ending the process is all that is left.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~Walk() override {
    if (feed_) {
      // Its threads may be waiting for the GIL (a host's clock): joined
      // without it.
      glue::GilReleased release;
      feed_.reset();
    }
    glue::GilReacquired gil;
    self_ = index_file_ = clock_ = start_ = max_files_ = max_time_ = py::object();
    routes_.clear();
  }

  // The stored Python error of a failed walk, raised by the caller.
  std::optional<py::error_already_set>& error() { return error_; }
  // Whether any file went to a parser (or to a replaced index_file).
  bool parsed() const { return feed_ ? feed_->parsed() : !handed_.empty(); }
  // The hashes of the paths handed over, sorted, for telling which entries
  // the walk met (a hash shared with a vanished file's path only keeps that
  // entry until a later walk).
  std::vector<size_t> TakeHanded() {
    std::sort(handed_.begin(), handed_.end());
    return std::move(handed_);
  }
  size_t left_out() const { return feed_ ? feed_->left_out() : 0; }
  bool budget_reached() const { return feed_ && feed_->budget_reached(); }
  Status Finish() { return feed_ ? feed_->Finish() : Status::OK(); }

  Result<bool> LimitReached(size_t count) override {
    if (stop_.load()) return true;
    if (limit_) return limit_->Reached(count);
    glue::GilReacquired gil;
    try {
      // A signal's handler runs here (a Ctrl-C ends the walk with its
      // KeyboardInterrupt), then a clock or limit of the host's.
      if (main_thread_ && PyErr_CheckSignals() != 0) throw py::error_already_set();
      return PastHostTime() || Compare(py::int_(count), max_files_, Py_GE);
    } catch (py::error_already_set& e) {
      return Fail(std::move(e));
    }
  }

  Status Filter(std::vector<std::string>* dirnames, const std::vector<std::string>& filenames,
                std::vector<int>* tags) override {
    glue::GilReacquired gil;
    try {
      py::module_ m = Module();
      py::object skip = m.attr("_SKIP_DIRS");
      std::erase_if(*dirnames,
                    [&](const std::string& name) { return skip.contains(Decode(name)); });
      tags->assign(filenames.size(), -1);
      if (bytes_root_) return Status::OK();  // bytes suffixes never match the table's text keys
      py::object exts = m.attr("_SOURCE_EXTENSIONS");
      // One route per suffix and folder: the tables are read once per folder.
      std::unordered_map<std::string, int> tag_of;
      for (size_t i = 0; i < filenames.size(); ++i) {
        const std::string suffix = SplitExt(filenames[i]);
        auto [known, added] = tag_of.emplace(suffix, -1);
        if (added) {
          py::object ext = Decode(suffix).attr("lower")();
          if (!exts.contains(ext)) continue;
          std::optional<Route> route = feed_ ? RouteForSuffix(ext) : std::nullopt;
          std::lock_guard<std::mutex> lock(routes_mu_);
          routes_.push_back(std::move(route));
          known->second = static_cast<int>(routes_.size() - 1);
        }
        (*tags)[i] = known->second;
      }
      return Status::OK();
    } catch (py::error_already_set& e) {
      return Fail(std::move(e));
    }
  }

  Status HandOver(const std::string& path, int tag) override {
    handed_.push_back(std::hash<std::string>()(path));
    if (feed_) {
      std::optional<Route> route = RouteOf(tag);
      return feed_->HandOver(
          path, tag,
          route ? symbols::FeedRoute{route->grammar.get(), route->family} : symbols::FeedRoute{});
    }
    glue::GilReacquired gil;
    try {
      index_file_(Decode(path));
      return Status::OK();
    } catch (py::error_already_set& e) {
      return Fail(std::move(e));
    }
  }

 private:
  symbols::FileDefinitions Extract(const std::string& path, int tag,
                                   const std::function<bool()>& may_start) override {
    symbols::FileDefinitions out;
    if (std::optional<Route> route = RouteOf(tag)) {
      Extracted e = ExtractFile(*route, path, limits_, may_start);
      out.skipped = e.skipped;
      out.status = e.status;
      out.definitions = std::move(e.definitions);
      out.stamp = e.stamp;
    }
    return out;
  }

  // Asked by a walk thread just before it reads a file. A host's clock or
  // limit is asked with the GIL, as before each hand-over (asked only
  // there, every file handed over was parsed: 16 files of a second each
  // took 7.6 s past a 1 s limit); should it raise, the file is not started
  // and the next hand-over raises the error to the caller.
  bool MayStart() override {
    if (stop_.load()) return false;
    if (limit_) return !limit_->PastTime();
    glue::GilReacquired gil;
    try {
      return !PastHostTime();
    } catch (py::error_already_set&) {
      return false;
    }
  }

  // While the walk's thread waits for parses, it still notices a Ctrl-C,
  // so the threads start no further file.
  void Idle() override {
    if (main_thread_) limit_ ? limit_->Poll() : Interrupted();
  }

  // Still the entry read from this very file (another thread may have
  // re-indexed it since the walk began): moved as storing it would.
  Result<bool> Touch(const symbols::FileDefinitions& f) override {
    glue::GilReacquired gil;
    try {
      PyKey key = MakeKey(Decode(f.path));
      TableLock lock(state_->mu);
      const FileOrigin* origin = state_->store.Origin(key);
      return origin != nullptr && origin->path == f.path && origin->stamp == f.stamp &&
             state_->store.Touch(key);
    } catch (py::error_already_set& e) {
      return Fail(std::move(e));
    }
  }

  // One file per hold of the GIL, so a thread querying the index waits for
  // at most one file's update. Every file the walk met is tied to its path,
  // also one that could not be read or has no parser, so that it goes once
  // it is gone; only a settled read with a parser may be skipped next time.
  Result<bool> Store(const symbols::FileDefinitions& f, Packed packed) override {
    glue::GilReacquired gil;
    try {
      if (main_thread_ && PyErr_CheckSignals() != 0) throw py::error_already_set();
      PyKey key = MakeKey(Decode(f.path));
      FileOrigin origin{f.path};
      std::optional<Route> route = RouteOf(f.tag);
      if (f.stamp && route) origin = {f.path, f.stamp, route->grammar.get(), route->family};
      std::vector<Record> records = Records(packed);
      TableLock lock(state_->mu);
      return StoreFile(*state_, key, std::move(records), std::move(origin),
                       limits_.index_budget_bytes);
    } catch (py::error_already_set& e) {
      return Fail(std::move(e));
    }
  }

  // Asked on the walk's own thread, the main one, now and then: a pending
  // signal's handler runs, and one that raised (Ctrl-C) ends the walk as
  // its time limit would, the error then raised to the caller.
  bool Interrupted() {
    glue::GilReacquired gil;
    if (PyErr_CheckSignals() == 0) return false;
    Fail(py::error_already_set());
    return true;
  }

  bool PastHostTime() const { return Compare(Now(clock_) - start_, max_time_, Py_GT); }

  static bool IsNumber(const py::object& v) {
    return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
  }

  static bool Compare(const py::object& a, const py::object& b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }

  static py::object Decode(const std::string& s) {
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
  }

  // os.path.splitext's suffix of a bare name: from the last dot, unless
  // only dots stand before it.
  static std::string SplitExt(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return "";
    return name.substr(dot);
  }

  // Keeps the first error: it is the one that ended the walk.
  Status Fail(py::error_already_set e) {
    if (!error_) error_.emplace(std::move(e));
    stop_ = true;
    return Status::Error("python error");
  }

  std::optional<Route> RouteOf(int tag) {
    std::lock_guard<std::mutex> lock(routes_mu_);
    return routes_[static_cast<size_t>(tag)];
  }

  py::object self_;
  std::shared_ptr<IndexState> state_;
  py::object clock_;  // a host's time.time, or none
  py::object start_, max_files_, max_time_;
  const bool bytes_root_;
  const bool main_thread_;
  // Numeric limits on the system's clock, asked without the GIL.
  std::optional<symbols::WalkLimit> limit_;
  // Set by the walk's thread, read by the walk threads before each file.
  std::atomic<bool> stop_{false};
  Limits limits_;
  py::object index_file_;  // a replaced index_file; else the feed reads the files
  // The route of each tag: written by Filter, read by the workers.
  std::mutex routes_mu_;
  std::vector<std::optional<Route>> routes_;
  std::vector<size_t> handed_;
  std::optional<symbols::IndexFeed> feed_;
  std::optional<py::error_already_set> error_;
};

// Drops the entries read from files below `root` (the walk's own spelling
// of it) that the walk did not meet and that no longer exist (or are
// folders now); the disk is asked without the GIL or the lock.
void DropVanished(IndexState& st, const std::string& root, const std::vector<size_t>& handed) {
  std::vector<Store::Candidate> unmet;
  {
    TableLock lock(st.mu);
    unmet = st.store.Unmet(root, [&](const std::string& path) {
      return std::binary_search(handed.begin(), handed.end(), std::hash<std::string>()(path));
    });
  }
  if (unmet.empty()) return;
  {
    glue::GilReleased release;
    Store::Probe(unmet, symbols::SystemFiles());
  }
  TableLock lock(st.mu);
  st.store.DropGone(unmet);
}

py::object IndexProject(py::object self, py::object root_path, py::object max_files,
                        py::object max_time) {
  IndexState& st = StateOf(self);
  py::object clock = HostClock();
  py::object start = Now(clock);
  Locked(st, [&] { ++st.walks; });
  struct WalkCount {
    IndexState& st;
    ~WalkCount() {
      Locked(st, [&] { --st.walks; });
    }
  } counted{st};
  py::object root = Module().attr("os").attr("fspath")(root_path);
  const bool bytes_root = py::isinstance<py::bytes>(root);
  const std::string root_bytes =
      (bytes_root ? root : Module().attr("os").attr("fsencode")(root)).cast<std::string>();

  auto walk = std::make_unique<Walk>(self, clock, start, max_files, max_time, bytes_root);
  Result<size_t> count = Status::Error("not walked");
  Status finished;
  {
    glue::GilReleased release;
    count = symbols::WalkProject(root_bytes, walk.get());
    finished = walk->Finish();
  }
  std::optional<py::error_already_set> error = std::move(walk->error());
  const std::vector<size_t> handed = walk->TakeHanded();
  const bool parsed = walk->parsed(), budget_reached = walk->budget_reached();
  const size_t left_out = walk->left_out();
  walk.reset();
  if (!error && count.ok() && finished.ok()) {
    DropVanished(st, root_bytes, handed);
    Locked(st, [&] {
      st.budget_reached = budget_reached;
      SweepDicts(st);
    });
  }
  // What malloc keeps in its heaps of the files read (on the walk's
  // threads too) and the entries replaced goes back to the system.
  if (parsed) Locked(st, [&] { st.freed_bytes = kHandBackBytes; });
  HandBackFreed(st);
  if (error) throw std::move(*error);
  if (!count.ok()) throw py::value_error(count.status().message());
  if (!finished.ok()) throw py::value_error(finished.message());
  st.last_index_time = Now(clock);
  return py::int_(*count - left_out);
}

py::object IndexFile(py::object self, py::object filepath, py::object source_bytes) {
  IndexState& st = StateOf(self);
  const size_t budget = CurrentLimits().index_budget_bytes;
  IndexedFile f = ExtractForIndex(filepath, source_bytes);
  PyKey key = MakeKey(filepath);
  std::vector<Record> records =
      Records(std::make_shared<const symbols::PackedDefinitions>(f.listed), &f.definitions);
  const size_t dicts = records.size();
  FileOrigin origin;
  // Only a plain str path can be the key a walk makes for the same file.
  if (!f.path.empty() && PyUnicode_CheckExact(filepath.ptr())) {
    origin.path = std::move(f.path);
    if (f.stamp && f.route)
      origin = {std::move(origin.path), f.stamp, f.route->grammar.get(), f.route->family};
  }
  const bool stored = Locked(st, [&] {
    if (!StoreFile(st, key, std::move(records), std::move(origin), budget)) return false;
    st.dicts_made += dicts;  // the index's too once the caller lets go of them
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
  Locked(st, [&] {
    st.store.Remove(key);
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
  Locked(st, [&] {
    SweepDicts(st);
    ParentStrs parents;
    if (const std::vector<Record>* records = st.store.RecordsOf(key)) {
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
               [](py::object self, Args) { return AllSymbols(self); });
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

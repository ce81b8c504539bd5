// ProjectIndex: the project-wide symbol table and its folder walk. Risks:
// deadlock between the GIL and the table lock, a walk that blocks every
// other thread, a walk whose files land out of order or twice, a replaced
// index_file that is skipped, a status flag cleared by the first of two
// walks, an unchanged file taken for changed (wasted work) or a changed one
// for unchanged (stale names), memory kept after a walk. Guarantees: the
// table lock is only waited for with the GIL released and is held only for
// in-memory work; the walk lists, reads and parses with the GIL released
// (in parallel when index_file is our own) and commits each file whole, in
// walk order; with our own index_file, a file whose device, inode, size and
// times match those of the read its entry came from (and whose times had
// settled then) is not read again, its entry only moved as re-indexing
// would move it; a replaced index_file is called for every file; a walk
// that ends without an exception drops the entries read from files under
// its root that no longer exist; is_indexing counts the running walks; the
// process's free heap memory is handed back after every walk. A walk
// starts no file once its time limit has passed (each thread asks just
// before reading) and its parses give way to other callers'; an index
// never stores past _INDEX_BUDGET_BYTES (a walk stops there and says so in
// budget_reached); records are kept packed and become dicts only when a
// query hands them out, the dict then kept while anyone else holds it.
#include <errno.h>
#include <malloc.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "bindings/common/args.h"
#include "bindings/common/python_gate.h"
#include "bindings/common/text.h"
#include "bindings/symbol_atlas/atlas.h"
#include "core/base/clock.h"
#include "core/symbols/packed_defs.h"
#include "core/symbols/parse_arena.h"
#include "core/symbols/parse_budget.h"
#include "core/symbols/project_walk.h"
#include "core/symbols/symbol_table.h"

namespace quillon::atlas {
namespace {

using glue::Or;
using glue::Signature;

struct PyKey {
  py::object obj;
  Py_hash_t hash;
};

// A definition in the table: its packed form and, once a query has handed
// it out, its dict, kept so that every later query hands out that same
// object (dropped again once nobody else holds it: see SweepDicts).
struct PyRecord {
  mutable py::object dict;
  std::shared_ptr<const symbols::PackedDefinitions> packed;
  uint32_t index = 0;
};
using Packed = std::shared_ptr<const symbols::PackedDefinitions>;

// What ties an entry to the file it was read from: `path` is set when the
// entry came from that path on disk (a str key, so a walk reaching the same
// path finds it), read or found unreadable, so a walk that finds it gone
// drops it; `stamp` only when the read vouches for the content (settled),
// so a later walk may skip reading it again.
struct DiskInfo {
  size_t bytes = 0;  // what the entry's records take (see CostOf)
  std::string path;  // empty: the entry is not tied to the disk
  std::optional<symbols::FileStamp> stamp;
  const Grammar* grammar = nullptr;  // the parser and extractor that read it
  int family = -1;
};
int FamilyCode(const std::optional<Family>& f) { return f ? static_cast<int>(*f) : -1; }

struct Traits {
  using Key = PyKey;
  using Record = PyRecord;
  using Info = DiskInfo;
  static size_t Hash(const PyKey& k) { return static_cast<size_t>(k.hash); }
  // The interpreter's equality; a comparison that fails counts as unequal
  // (the table must never be left half changed by an exception).
  static bool Equal(const PyKey& a, const PyKey& b) {
    if (a.obj.is(b.obj)) return true;
    const int r = PyObject_RichCompareBool(a.obj.ptr(), b.obj.ptr(), Py_EQ);
    if (r < 0) PyErr_Clear();
    return r == 1;
  }
  static std::string_view Name(const PyRecord& r) { return r.packed->Name(r.index); }
};
using Table = symbols::SymbolTable<Traits>;

struct IndexState {
  std::mutex mu;
  Table table;
  int walks = 0;
  py::object last_index_time = py::int_(0);
  size_t record_bytes = 0;      // the entries' bytes, the names' apart
  size_t records = 0;           // how many records the entries hold
  size_t dicts_made = 0;        // records turned into dicts since the last sweep
  bool budget_reached = false;  // the latest walk stopped at the index budget
  size_t Bytes() const { return record_bytes + table.name_bytes(); }
};

// What an entry takes besides its names: its packed definitions, one
// record and one pair per definition, and its place in the file map (its
// key's str, the map node, the entry and its info: some 640 bytes as
// measured over 8,000 one-constant files; 256 left the index holding 1.5
// times its budget).
constexpr size_t kFileEntryBytes = 640;
size_t CostOf(const symbols::PackedDefinitions& packed, size_t records, size_t path_bytes) {
  return kFileEntryBytes + path_bytes + packed.Bytes() +
         records * (sizeof(PyRecord) + Table::kPairBytes);
}

// The bytes storing `records` for a file would add to the index's names.
size_t NewNameBytes(const Table& table, const std::vector<PyRecord>& records) {
  size_t bytes = 0;
  std::unordered_set<std::string_view> seen;
  for (const PyRecord& r : records) {
    const std::string_view name = r.packed->Name(r.index);
    if (!table.HasName(name) && seen.insert(name).second)
      bytes += name.size() + Table::kNameOverheadBytes;
  }
  return bytes;
}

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

PyKey MakeKey(py::handle path) {
  const Py_hash_t h = PyObject_Hash(path.ptr());
  if (h == -1) throw py::error_already_set();
  return PyKey{py::reinterpret_borrow<py::object>(path), h};
}

// The table's records of a packed file: its listed definitions (a
// constant whose name has non-ASCII letters only when the interpreter's
// upper-casing leaves it as it is; GIL held), with the dicts handed out for
// them (when there are) as theirs.
std::vector<PyRecord> Records(const Packed& packed, const py::list* dicts = nullptr) {
  std::vector<PyRecord> out;
  out.reserve(packed->size());
  for (uint32_t i = 0; i < packed->size(); ++i) {
    if (packed->NeedsUpperCheck(i) && !UpperUnchanged(packed->Name(i))) continue;
    py::object dict;
    if (dicts) dict = py::reinterpret_borrow<py::object>((*dicts)[out.size()]);
    out.push_back(PyRecord{std::move(dict), packed, i});
  }
  return out;
}

// The record's dict, made on first use (GIL and table lock held).
py::object DictOf(IndexState& st, const PyRecord& r, ParentStrs& parents) {
  if (!r.dict) {
    const symbols::DefinitionView v = r.packed->View(r.index);
    r.dict = DefinitionDict(DefinitionParts{v.name, v.kind, v.signature, v.node_type, v.parent,
                                            v.line, v.col, v.end_line},
                            &parents);
    ++st.dicts_made;
  }
  return r.dict;
}

// Forgets the dicts that only the index holds: nobody can tell a new one
// made for the next query from the old. Runs once the dicts made since the
// last sweep are many, so queries keep only what callers still hold (GIL
// and table lock held).
void SweepDicts(IndexState& st) {
  if (st.dicts_made < std::max<size_t>(65536, st.records / 2)) return;
  st.table.ForEachRecords([](const std::vector<PyRecord>& records) {
    for (const PyRecord& r : records) {
      if (r.dict && Py_REFCNT(r.dict.ptr()) == 1) r.dict = py::object();
    }
  });
  st.dicts_made = 0;
}

py::tuple PairTuple(IndexState& st, const Table::Pair& p, ParentStrs& parents) {
  return py::make_tuple(p.file().obj, DictOf(st, p.record(), parents));
}

// Stores a file's records when the index budget allows (table lock held):
// false, with nothing changed, when it does not.
bool StoreWithinBudget(IndexState& st, const PyKey& key, std::vector<PyRecord> records,
                       DiskInfo info, size_t budget) {
  const DiskInfo* former = st.table.FileInfo(key);
  const size_t former_bytes = former ? former->bytes : 0;
  const size_t former_records = former ? st.table.RecordsOf(key)->size() : 0;
  auto after = [&] {
    return st.Bytes() - former_bytes + info.bytes + NewNameBytes(st.table, records);
  };
  if (after() > budget && info.bytes > former_bytes) {
    // The names of files removed or rewritten stay known with no pairs;
    // they go before anything is refused, or edits that rename would fill
    // the index for good.
    if (st.table.ForgetUnusedNames() == 0 || after() > budget) return false;
  }
  st.record_bytes += info.bytes;
  st.record_bytes -= former_bytes;
  st.records += records.size();
  st.records -= former_records;
  st.table.Replace(key, std::move(records), std::move(info));
  return true;
}

void RemoveEntry(IndexState& st, const PyKey& key) {
  if (const DiskInfo* info = st.table.FileInfo(key)) {
    st.record_bytes -= info->bytes;
    st.records -= st.table.RecordsOf(key)->size();
  }
  st.table.Remove(key);
}

// Our own index_file (to tell a replaced one) and time.time as loaded (to
// tell a replaced clock); owned references kept for the process's life.
PyObject* g_index_file = nullptr;
PyObject* g_time_time = nullptr;

// A walk's time: the module's `time.time` when a host replaced it (called
// with the GIL held, its answers compared as Python objects), else the
// system's wall clock.
class WalkTime {
 public:
  WalkTime() {
    py::object t = Module().attr("time").attr("time");
    if (t.ptr() != g_time_time) python_ = t;
  }
  // GIL held.
  py::object NowObject() const { return python_ ? python_() : py::float_(clock_.WallSeconds()); }
  // Whether the system's clock is the walk's; then Seconds() needs no GIL.
  bool native() const { return !python_; }
  double Seconds() const { return clock_.WallSeconds(); }

 private:
  const Clock& clock_ = TheSystemClock();
  py::object python_;
};

// What a walk's thread keeps of its arena between files: most files' trees
// fit, so their pages are not faulted in afresh for each file.
constexpr size_t kWalkArenaReserveBytes = 4 * 1024 * 1024;
// A file with this many definitions or more has its thread's free heap
// memory handed back once it is packed (some 4 MB of records).
constexpr size_t kTrimAfterDefinitions = 20000;

// What an earlier read of a path left: the stamp and the route it was read with.
struct Snapshot {
  symbols::FileStamp stamp;
  const Grammar* grammar;
  int family;
};

class Walk : public symbols::WalkVisitor {
 public:
  Walk(py::object self, const WalkTime& clock, py::object start, py::object max_files,
       py::object max_time, bool bytes_root)
      : self_(std::move(self)),
        clock_(clock),
        start_(std::move(start)),
        max_files_(std::move(max_files)),
        max_time_(std::move(max_time)),
        bytes_root_(bytes_root) {
    state_ = self_.cast<PyProjectIndex&>().state;
    py::object bound = py::getattr(self_, "index_file");
    fast_ = PyMethod_Check(bound.ptr()) &&
            py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(bound.ptr())).ptr() ==
                g_index_file;
    if (!fast_) index_file_ = bound;
    numeric_ = clock_.native() && IsNumber(max_files_) && IsNumber(max_time_);
    if (numeric_) {
      start_seconds_ = start_.cast<double>();
      max_files_value_ = max_files_.cast<double>();
      max_time_value_ = max_time_.cast<double>();
    }
    if (fast_) {
      limits_ = CurrentLimits();
      budget_bytes_ = limits_.index_budget_bytes;
      // The reads the table's entries came from, looked up by path while
      // the walk runs without the GIL.
      TableLock lock(state_->mu);
      state_->table.ForEachFile([&](const PyKey&, const DiskInfo& info) {
        if (!info.path.empty() && info.stamp)
          earlier_.emplace(info.path, Snapshot{*info.stamp, info.grammar, info.family});
      });
    }
  }

  // Taking the GIL throws only when pybind11 cannot make a thread state
  // (out of memory), where ending the process is all that is left.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~Walk() override {
    if (extractor_) {
      // Its threads may be waiting for the GIL (a host's clock): joined
      // without it.
      glue::GilReleased release;
      extractor_.reset();
    }
    glue::GilReacquired gil;
    self_ = py::object();
    index_file_ = py::object();
    start_ = max_files_ = max_time_ = py::object();
    routes_.clear();
  }

  // The stored Python error of a failed walk, raised by the caller.
  std::optional<py::error_already_set>& error() { return error_; }

  // Whether any file went to a parser (or to a replaced index_file).
  bool parsed() const { return parsed_; }

  // The paths handed over, for telling which entries the walk met.
  std::unordered_set<std::string> TakeHanded() { return std::move(handed_); }

  // Files handed over and then left out: not started before the time limit
  // or not stored for the index budget. They do not count.
  size_t left_out() const { return left_out_; }
  bool budget_reached() const { return budget_reached_; }

  Result<bool> LimitReached(size_t count) override {
    if (stop_.load()) return true;
    if (numeric_) {
      if (PastTime()) return true;
      return static_cast<double>(count) >= max_files_value_;
    }
    glue::GilReacquired gil;
    try {
      py::object elapsed = clock_.NowObject() - start_;
      // A clock or limit of the host's, with the GIL (the walk's threads
      // ask it too, before each file).
      if (Compare(elapsed, max_time_, Py_GT)) return true;
      return Compare(py::int_(count), max_files_, Py_GE);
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
      std::vector<std::string> kept;
      for (std::string& name : *dirnames) {
        if (!skip.contains(Decode(name))) kept.push_back(std::move(name));
      }
      *dirnames = std::move(kept);
      tags->assign(filenames.size(), -1);
      if (bytes_root_) return Status::OK();  // bytes suffixes never match the table's text keys
      py::object exts = m.attr("_SOURCE_EXTENSIONS");
      for (size_t i = 0; i < filenames.size(); ++i) {
        py::object ext = Decode(SplitExt(filenames[i])).attr("lower")();
        if (!exts.contains(ext)) continue;
        std::optional<Route> route = fast_ ? RouteForSuffix(ext) : std::nullopt;
        std::lock_guard<std::mutex> lock(routes_mu_);
        routes_.push_back(std::move(route));
        (*tags)[i] = static_cast<int>(routes_.size() - 1);
      }
      return Status::OK();
    } catch (py::error_already_set& e) {
      return Fail(std::move(e));
    }
  }

  Status HandOver(const std::string& path, int tag) override {
    handed_.insert(path);
    if (fast_) {
      if (!extractor_) {
        const size_t threads = symbols::DefaultExtractThreads();
        extractor_ = std::make_unique<symbols::OrderedExtractor>(
            // Enough files queued that no thread waits for the walker.
            threads, threads * 16, [this](const std::string& p, int t) { return Work(p, t); },
            [this](std::vector<symbols::FileDefinitions>& batch) { return Commit(batch); });
      }
      std::optional<Route> route = RouteOf(tag);
      if (!route) {
        // No parser for its language: no definitions, nothing to read.
        symbols::FileDefinitions none;
        none.path = path;
        none.tag = tag;
        return extractor_->SubmitDone(std::move(none));
      }
      const std::optional<symbols::FileStamp> now = symbols::StatSource(path);
      if (Unchanged(path, *route, now)) {
        symbols::FileDefinitions kept;
        kept.path = path;
        kept.tag = tag;
        kept.unchanged = true;
        kept.stamp = now;
        return extractor_->SubmitDone(std::move(kept));
      }
      parsed_ = true;
      return extractor_->Submit(path, tag, now ? now->size : 0);
    }
    parsed_ = true;
    glue::GilReacquired gil;
    try {
      index_file_(Decode(path));
      return Status::OK();
    } catch (py::error_already_set& e) {
      return Fail(std::move(e));
    }
  }

  Status Finish() { return extractor_ ? extractor_->Finish() : Status::OK(); }

  static py::object Decode(const std::string& s) {
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
  }

 private:
  // Whether the time limit has passed (numeric limits on the system clock
  // only; other limits are asked before each hand-over, with the GIL).
  bool PastTime() const { return numeric_ && clock_.Seconds() - start_seconds_ > max_time_value_; }

  // Asked by a walk thread just before it reads a file: no file starts once
  // the time limit has passed or the index budget stopped the walk. A
  // host's clock or limit is asked with the GIL, as before each hand-over
  // (asked only there, every file handed over was parsed: 16 files of a
  // second each took 7.6 s past a 1 s limit); should it raise, the file is
  // not started and the next hand-over raises the error to the caller.
  bool MayStart() const {
    if (stop_.load()) return false;
    if (numeric_) return !PastTime();
    glue::GilReacquired gil;
    try {
      return !Compare(clock_.NowObject() - start_, max_time_, Py_GT);
    } catch (py::error_already_set&) {
      return false;
    }
  }

  static bool IsNumber(const py::object& v) {
    return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
  }

  static bool Compare(const py::object& a, const py::object& b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }

  // os.path.splitext's suffix of a bare name: from the last dot, unless
  // only dots stand before it.
  static std::string SplitExt(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    for (size_t i = 0; i < dot; ++i) {
      if (name[i] != '.') return name.substr(dot);
    }
    return "";
  }

  // Keeps the first error: it is the one that ended the walk.
  Status Fail(py::error_already_set e) {
    if (!error_) error_.emplace(std::move(e));
    return Status::Error("python error");
  }

  std::optional<Route> RouteOf(int tag) {
    std::lock_guard<std::mutex> lock(routes_mu_);
    return routes_[static_cast<size_t>(tag)];
  }

  // Whether the file, as `now` shows it, is what the table's entry was read
  // from, with the same parser and extractor, and still within the size
  // limit.
  bool Unchanged(const std::string& path, const Route& route,
                 const std::optional<symbols::FileStamp>& now) const {
    if (!now) return false;
    auto it = earlier_.find(path);
    if (it == earlier_.end()) return false;
    const Snapshot& was = it->second;
    return was.grammar == route.grammar.get() && was.family == FamilyCode(route.family) &&
           *now == was.stamp && now->size <= limits_.max_file_bytes;
  }

  symbols::FileDefinitions Work(const std::string& path, int tag) {
    symbols::SetThreadArenaReserve(kWalkArenaReserveBytes);
    symbols::FileDefinitions out;
    out.path = path;
    out.tag = tag;
    if (std::optional<Route> route = RouteOf(tag)) {
      Extracted e = ExtractFile(*route, path, limits_, [this] { return MayStart(); });
      out.skipped = e.skipped;
      out.status = e.status;
      // Packed here, off the interpreter's lock: a result waiting for its
      // turn to be committed holds a tenth of what the records would.
      if (e.status.ok())
        out.packed = std::make_shared<const symbols::PackedDefinitions>(e.definitions);
      out.stamp = e.stamp;
      const size_t found = e.definitions.size();
      e = Extracted{};
      // A large file's records have a mapping of their own, unmapped with
      // them (see ExtractDefinitions); what its extraction freed inside the
      // heaps is handed back now, so the walk's threads do not each hold
      // one large file's worth (glibc keeps a thread heap's free top: up
      // to some 13 MB per thread that parsed a file of constants).
      if (found >= kTrimAfterDefinitions) malloc_trim(0);
    }
    return out;
  }

  // Every file the walk met is tied to its path, also one that could not
  // be read or has no parser, so that it goes once it is gone; only a
  // settled read with a parser may be skipped next time.
  DiskInfo InfoFor(const symbols::FileDefinitions& f) {
    DiskInfo info;
    info.path = f.path;
    std::optional<Route> route = RouteOf(f.tag);
    if (!f.stamp || !route) return info;
    info.stamp = f.stamp;
    info.grammar = route->grammar.get();
    info.family = FamilyCode(route->family);
    return info;
  }

  // One file per hold of the GIL, so a thread querying the index waits
  // for at most one file's update.
  Status Commit(std::vector<symbols::FileDefinitions>& batch) {
    for (symbols::FileDefinitions& f : batch) {
      if (f.skipped || budget_reached_) {
        ++left_out_;
        continue;
      }
      glue::GilReacquired gil;
      try {
        if (!f.status.ok()) throw py::value_error(f.status.message());
        py::object path = Decode(f.path);
        PyKey key = MakeKey(path);
        if (f.unchanged) {
          {
            TableLock lock(state_->mu);
            const DiskInfo* info = state_->table.FileInfo(key);
            // Still the entry read from this very file (another thread may
            // have re-indexed it since the walk began).
            if (info != nullptr && info->path == f.path && info->stamp == f.stamp) {
              state_->table.Touch(key);
              continue;
            }
          }
          const std::string again = f.path;
          {
            glue::GilReleased release;
            symbols::BackgroundParses background;
            try {
              f = Work(again, f.tag);
            } catch (const std::exception& e) {
              f.status = Status::Error(e.what());
            }
          }
          if (f.skipped) {
            ++left_out_;
            continue;
          }
          if (!f.status.ok()) throw py::value_error(f.status.message());
        }
        // Copied on this thread: what a walk thread allocated stays in its
        // malloc arena, where the kept records would pin the pages of
        // everything freed around them.
        Packed packed =
            f.packed
                ? std::make_shared<const symbols::PackedDefinitions>(*f.packed)
                : std::make_shared<const symbols::PackedDefinitions>(std::vector<Definition>{});
        f.packed.reset();
        std::vector<PyRecord> records = Records(packed);
        DiskInfo info = InfoFor(f);
        info.bytes = CostOf(*packed, records.size(), f.path.size());
        TableLock lock(state_->mu);
        if (!StoreWithinBudget(*state_, key, std::move(records), std::move(info), budget_bytes_)) {
          // The walk stops here: this file and every one after it keep
          // what the index held of them.
          budget_reached_ = true;
          stop_ = true;
          ++left_out_;
        }
      } catch (py::error_already_set& e) {
        return Fail(std::move(e));
      } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return Fail(py::error_already_set());
      }
    }
    return Status::OK();
  }

  py::object self_;
  std::shared_ptr<IndexState> state_;
  const WalkTime& clock_;
  py::object start_, max_files_, max_time_;
  bool bytes_root_;
  bool fast_ = false;
  bool numeric_ = false;
  bool parsed_ = false;
  double start_seconds_ = 0, max_files_value_ = 0, max_time_value_ = 0;
  size_t budget_bytes_ = SIZE_MAX;
  // Set by the walk's thread, read by the walk threads before each file.
  std::atomic<bool> stop_{false};
  bool budget_reached_ = false;
  size_t left_out_ = 0;
  Limits limits_;
  py::object index_file_;
  // The route of each tag: written by Filter, read by the workers.
  std::mutex routes_mu_;
  std::vector<std::optional<Route>> routes_;
  std::unordered_map<std::string, Snapshot> earlier_;
  std::unordered_set<std::string> handed_;
  std::unique_ptr<symbols::OrderedExtractor> extractor_;
  std::optional<py::error_already_set> error_;
};

// Drops the entries read from files below `root` (the walk's own spelling
// of it) that the walk did not meet and that no longer exist (or are
// folders now). A path that cannot be looked at (no permission) is kept.
// GIL held.
void DropVanished(IndexState& st, const std::string& root,
                  const std::unordered_set<std::string>& handed) {
  if (root.empty()) return;
  const std::string prefix = root.back() == '/' ? root : root + "/";
  struct Candidate {
    PyKey key;
    std::string path;
    std::optional<symbols::FileStamp> stamp;
    bool gone = false;
  };
  std::vector<Candidate> candidates;
  {
    TableLock lock(st.mu);
    st.table.ForEachFile([&](const PyKey& key, const DiskInfo& info) {
      if (info.path.size() > prefix.size() && info.path.compare(0, prefix.size(), prefix) == 0 &&
          handed.count(info.path) == 0) {
        candidates.push_back(Candidate{key, info.path, info.stamp});
      }
    });
  }
  if (candidates.empty()) return;
  {
    glue::GilReleased release;
    for (Candidate& c : candidates) {
      struct stat sb;
      if (lstat(c.path.c_str(), &sb) == 0) {
        c.gone = S_ISDIR(sb.st_mode);  // a folder now stands where the file was
      } else {
        c.gone = errno == ENOENT || errno == ENOTDIR;
      }
    }
  }
  TableLock lock(st.mu);
  for (const Candidate& c : candidates) {
    if (!c.gone) continue;
    const DiskInfo* info = st.table.FileInfo(c.key);
    if (info != nullptr && info->path == c.path && info->stamp == c.stamp) RemoveEntry(st, c.key);
  }
}

py::object IndexProject(py::object self, py::object root_path, py::object max_files,
                        py::object max_time) {
  IndexState& st = StateOf(self);
  const WalkTime clock;
  py::object start = clock.NowObject();
  {
    TableLock lock(st.mu);
    ++st.walks;
  }
  struct WalkCount {
    IndexState& st;
    ~WalkCount() {
      TableLock lock(st.mu);
      --st.walks;
    }
  } counted{st};

  py::object root = Module().attr("os").attr("fspath")(root_path);
  const bool bytes_root = py::isinstance<py::bytes>(root);
  const std::string root_bytes =
      bytes_root ? root.cast<std::string>()
                 : Module().attr("os").attr("fsencode")(root).cast<std::string>();

  auto walk = std::make_unique<Walk>(self, clock, start, max_files, max_time, bytes_root);
  Result<size_t> count = Status::Error("not walked");
  Status finished;
  {
    glue::GilReleased release;
    count = symbols::WalkProject(root_bytes, walk.get());
    finished = walk->Finish();
  }
  std::optional<py::error_already_set> error = std::move(walk->error());
  const std::unordered_set<std::string> handed = walk->TakeHanded();
  const bool parsed = walk->parsed();
  const size_t left_out = walk->left_out();
  const bool budget_reached = walk->budget_reached();
  walk.reset();
  const bool walked = !error && count.ok() && finished.ok();
  if (walked) {
    DropVanished(st, root_bytes, handed);
    TableLock lock(st.mu);
    st.budget_reached = budget_reached;
    SweepDicts(st);
  }
  if (parsed) {
    // The files were read and their records built on other threads; what
    // malloc keeps of that in its heaps goes back to the system.
    glue::GilReleased release;
    malloc_trim(0);
  }
  if (error) throw std::move(*error);
  if (!count.ok()) throw py::value_error(count.status().message());
  if (!finished.ok()) throw py::value_error(finished.message());
  st.last_index_time = clock.NowObject();
  return py::int_(*count - left_out);
}

py::object IndexFile(py::object self, py::object filepath, py::object source_bytes) {
  IndexState& st = StateOf(self);
  const size_t budget = CurrentLimits().index_budget_bytes;
  IndexedFile f = ExtractForIndex(filepath, source_bytes);
  PyKey key = MakeKey(filepath);
  Packed packed = std::make_shared<const symbols::PackedDefinitions>(f.listed);
  std::vector<PyRecord> records = Records(packed, &f.definitions);
  DiskInfo info;
  // Only a plain str path can be the key a walk makes for the same file.
  if (!f.path.empty() && PyUnicode_CheckExact(filepath.ptr())) {
    info.path = std::move(f.path);
    if (f.stamp && f.route) {
      info.stamp = f.stamp;
      info.grammar = f.route->grammar.get();
      info.family = FamilyCode(f.route->family);
    }
  }
  info.bytes = CostOf(*packed, records.size(), info.path.size());
  TableLock lock(st.mu);
  if (!StoreWithinBudget(st, key, std::move(records), std::move(info), budget)) {
    throw py::value_error("the symbol index is full: storing this file would take it past " +
                          std::to_string(budget) + " bytes (_INDEX_BUDGET_BYTES)");
  }
  return f.definitions;
}

template <class Body>
void DefineMethod(py::class_<PyProjectIndex>& cls, Signature sig, Body body) {
  cls.def(sig.name, [sig, body](py::object self, py::args args, py::kwargs kwargs) -> py::object {
    return body(self, glue::Bind(sig, args, kwargs, 1));
  });
}

}  // namespace

void DefineProjectIndex(py::module_& m) {
  py::class_<PyProjectIndex> cls(m, "ProjectIndex", py::dynamic_attr());
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
    glue::Bind({"__init__", {"self"}, 1}, args, kwargs, 1);
    return PyProjectIndex{};
  }));
  DefineMethod(cls, {"index_file", {"self", "filepath", "source_bytes"}, 2},
               [](py::object self, std::vector<py::object> a) {
                 return IndexFile(self, a[1], Or(a[2], py::none()));
               });
  // The class holds an instancemethod; a bound method's __func__ is the
  // function inside it.
  py::object method = cls.attr("index_file");
  g_index_file = py::object(py::getattr(method, "__func__", method)).release().ptr();
  DefineMethod(cls, {"remove_file", {"self", "filepath"}, 2},
               [](py::object self, std::vector<py::object> a) {
                 IndexState& st = StateOf(self);
                 PyKey key = MakeKey(a[1]);
                 TableLock lock(st.mu);
                 RemoveEntry(st, key);
                 return py::object(py::none());
               });
  DefineMethod(cls, {"find_definition", {"self", "symbol", "search_path"}, 2},
               [](py::object self, std::vector<py::object> a) -> py::object {
                 IndexState& st = StateOf(self);
                 py::list out;
                 if (std::optional<std::string> name = glue::Utf8(a[1])) {
                   TableLock lock(st.mu);
                   SweepDicts(st);
                   ParentStrs parents;
                   for (const Table::Pair& p : st.table.Find(*name))
                     out.append(PairTuple(st, p, parents));
                 } else {
                   py::hash(a[1]);  // an unhashable name fails as a dictionary lookup would
                 }
                 py::object search = Or(a[2], py::none());
                 if (py::bool_(search) &&
                     Module().attr("os").attr("path").attr("isfile")(search).cast<bool>()) {
                   py::list own;
                   for (py::handle p : out) {
                     py::tuple pair = py::reinterpret_borrow<py::tuple>(p);
                     py::object file = pair[0];
                     if (file.equal(search)) own.append(py::make_tuple(file, pair[1]));
                   }
                   if (py::len(own) > 0) return own;
                 }
                 return out;
               });
  DefineMethod(
      cls, {"get_all_symbols", {"self"}, 1}, [](py::object self, const std::vector<py::object>&) {
        IndexState& st = StateOf(self);
        py::dict out;
        TableLock lock(st.mu);
        SweepDicts(st);
        ParentStrs parents;
        st.table.ForEachName([&](const std::string& name, const std::vector<Table::Pair>& pairs) {
          py::list l;
          for (const Table::Pair& p : pairs) l.append(PairTuple(st, p, parents));
          out[py::str(name)] = l;
        });
        return py::object(out);
      });
  DefineMethod(cls, {"get_file_definitions", {"self", "filepath"}, 2},
               [](py::object self, std::vector<py::object> a) {
                 IndexState& st = StateOf(self);
                 PyKey key = MakeKey(a[1]);
                 py::list out;
                 TableLock lock(st.mu);
                 SweepDicts(st);
                 ParentStrs parents;
                 if (const std::vector<PyRecord>* records = st.table.RecordsOf(key)) {
                   for (const PyRecord& r : *records) out.append(DictOf(st, r, parents));
                 }
                 return py::object(out);
               });
  DefineMethod(cls, {"index_project", {"self", "root_path", "max_files", "max_time"}, 2},
               [](py::object self, std::vector<py::object> a) {
                 return IndexProject(self, a[1], Or(a[2], py::int_(2000)), Or(a[3], py::int_(15)));
               });
  cls.def_property_readonly("is_indexing", [](py::object self) {
    IndexState& st = StateOf(self);
    TableLock lock(st.mu);
    return st.walks > 0;
  });
  cls.def_property_readonly("file_count", [](py::object self) {
    IndexState& st = StateOf(self);
    TableLock lock(st.mu);
    return st.table.file_count();
  });
  cls.def_property_readonly("symbol_count", [](py::object self) {
    IndexState& st = StateOf(self);
    TableLock lock(st.mu);
    return st.table.name_count();
  });
  // Whether the latest walk of this index stopped at its budget
  // (_INDEX_BUDGET_BYTES), leaving files out.
  cls.def_property_readonly("budget_reached", [](py::object self) {
    IndexState& st = StateOf(self);
    TableLock lock(st.mu);
    return st.budget_reached;
  });
  cls.def_property_readonly("last_index_time",
                            [](py::object self) { return StateOf(self).last_index_time; });
  g_time_time = py::object(Module().attr("time").attr("time")).release().ptr();
}

}  // namespace quillon::atlas

// The Python side of a ProjectIndex's folder walk: the hooks the core walk
// (core/symbols/project_walk.h) and feed (index_feed.h) call. Risks: a
// replaced index_file skipped, a host's clock or a limit that is not a
// number ignored or asked without the GIL, the module's tables read once
// for a whole walk, a Ctrl-C acted on only at the time limit. Guarantees:
// with our own index_file the feed reads and stores the files (parallel,
// GIL released); a replaced one is called for every file; a host's clock
// and such limits are asked with the GIL, before every folder and file and
// by each thread before it reads; _SKIP_DIRS and _SOURCE_EXTENSIONS are
// read once per folder; a signal pending in the main thread is acted on
// where the time limit is checked and while the walk waits for parses,
// ending the walk with the handler's error; the free heap goes back after
// every walk; the entries below the walk's root are set aside in the
// budget's count until the walk meets them (IndexStore::BeginWalk), and
// put back however the walk ends; keys are compared outside the table
// lock (WithKey) and the keys of entries let go of are released after it.

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "bindings/common/python_gate.h"
#include "bindings/symbol_atlas/project_index.h"
#include "core/base/clock.h"
#include "core/symbols/index_feed.h"
#include "core/symbols/project_walk.h"
#include "core/symbols/walk_limit.h"

namespace quillon::atlas {
namespace {

using symbols::FileOrigin;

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
       py::object max_time, bool bytes_root, const std::string& root)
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
      state_->budget_bytes = limits_.index_budget_bytes;
      feed_.emplace(this, state_->store.Snapshots(), limits_.max_file_bytes);
      // Last: nothing after it may throw, so the destructor always ends it.
      marking_ = state_->store.BeginWalk(root);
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
    if (marking_) Locked(*state_, [&] { state_->store.EndWalk(); });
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
          route ? symbols::FeedRoute{route->grammar, route->family} : symbols::FeedRoute{});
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

  // Asked without the GIL (nothing here calls the interpreter): the lock
  // alone, held by others only for table work.
  bool MayBeLeftOut(const FileOrigin& now, size_t max_file_bytes) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->store.MayBeLeftOut(now, max_file_bytes, limits_.index_budget_bytes);
  }

  size_t Room() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    const size_t held = state_->store.SettledHeld();
    return held < limits_.index_budget_bytes ? limits_.index_budget_bytes - held : 0;
  }

  // At the file's turn: left out for certain, judged against the files
  // stored before it (its former entry then goes).
  Result<bool> StillLeftOut(const FileOrigin& now, size_t max_file_bytes) override {
    glue::GilReacquired gil;
    try {
      PyKey key = MakeKey(Decode(now.path));
      std::vector<Store::Evicted> evicted;  // let go of after the lock
      const bool out = WithKey(*state_, key, [&](const PyKey& own) {
        const bool left_out =
            state_->store.LeaveOut(own, now, max_file_bytes, limits_.index_budget_bytes, &evicted);
        state_->freed_bytes += state_->store.TakeFreedBytes();
        return left_out;
      });
      NoteEvicted(evicted);
      return out;
    } catch (py::error_already_set& e) {
      return Fail(std::move(e));
    } catch (const std::exception& e) {
      // WithKey's refusal of keys that kept changing: the walk ends with it.
      PyErr_SetString(PyExc_RuntimeError, e.what());
      return Fail(py::error_already_set());
    }
  }

  // Still the entry read from this very file (another thread may have
  // re-indexed it since the walk began): kept when the budget allows, as
  // storing it again would be judged.
  Result<symbols::Kept> Keep(const symbols::FileDefinitions& f) override {
    glue::GilReacquired gil;
    try {
      PyKey key = MakeKey(Decode(f.path));
      std::vector<Store::Evicted> evicted;  // let go of after the lock
      const symbols::Kept kept = WithKey(*state_, key, [&](const PyKey& own) {
        const FileOrigin* origin = state_->store.Origin(own);
        if (origin == nullptr || origin->path != f.path || origin->stamp != f.stamp)
          return symbols::Kept::kGone;
        return state_->store.Keep(own, limits_.index_budget_bytes, &evicted);
      });
      NoteEvicted(evicted);
      return kept;
    } catch (py::error_already_set& e) {
      return Fail(std::move(e));
    } catch (const std::exception& e) {
      // WithKey's refusal of keys that kept changing: the walk ends with it.
      PyErr_SetString(PyExc_RuntimeError, e.what());
      return Fail(py::error_already_set());
    }
  }

  // One file per hold of the GIL, so a thread querying the index waits for
  // at most one file's update. Every file the walk met is tied to its path,
  // also one that could not be read or has no parser, so that it goes once
  // it is gone; only a settled read with a parser may be skipped next time.
  Result<bool> Store(const symbols::FileDefinitions& f, Packed packed) override {
    glue::GilReacquired gil;
    try {
      if (main_thread_ && !stop_.load() && PyErr_CheckSignals() != 0) throw py::error_already_set();
      PyKey key = MakeKey(Decode(f.path));
      FileOrigin origin;
      origin.path = f.path;
      std::optional<Route> route = RouteOf(f.tag);
      if (f.stamp && route) origin = {f.path, f.stamp, route->grammar, route->family};
      std::vector<Record> records = Records(packed);
      const size_t key_bytes = KeyBytes(key.obj);
      std::vector<Store::Evicted> evicted;  // let go of after the lock
      const bool stored = WithKey(*state_, key, [&](const PyKey& own) {
        const bool done =
            state_->store.StoreWalked(own, key_bytes, std::move(records), std::move(origin),
                                      limits_.index_budget_bytes, &evicted);
        state_->freed_bytes += state_->store.TakeFreedBytes();
        return done;
      });
      NoteEvicted(evicted);
      return stored;
    } catch (py::error_already_set& e) {
      return Fail(std::move(e));
    } catch (const std::exception& e) {
      // WithKey's refusal of keys that kept changing: the walk ends with it.
      PyErr_SetString(PyExc_RuntimeError, e.what());
      return Fail(py::error_already_set());
    }
  }

  std::vector<std::string> TakeEvicted() override { return std::move(evicted_paths_); }

  void NoteEvicted(const std::vector<Store::Evicted>& evicted) {
    for (const Store::Evicted& e : evicted) {
      if (!e.path.empty()) evicted_paths_.push_back(e.path);
    }
  }

  // Asked on the walk's own thread, the main one, now and then: a pending
  // signal's handler runs, and one that raised (Ctrl-C) ends the walk as
  // its time limit would, the error then raised to the caller.
  // Once the walk has an error, signals are left pending: a second Ctrl-C
  // is the caller's to see once the walk has ended.
  bool Interrupted() {
    if (stop_.load()) return true;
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
  bool marking_ = false;  // this walk marked the entries below its root provisional
  std::vector<std::string> evicted_paths_;  // walk's thread only
  std::optional<py::error_already_set> error_;
};

// Drops the entries read from files below `root` (the walk's own spelling
// of it) that the walk did not meet and that no longer exist (or are
// folders now), and forgets such files left out for the budget; the disk
// is asked without the GIL or the lock.
void DropVanished(IndexState& st, const std::string& root, const std::vector<size_t>& handed) {
  auto met = [&](const std::string& path) {
    return std::binary_search(handed.begin(), handed.end(), std::hash<std::string>()(path));
  };
  std::vector<Store::Candidate> unmet;
  std::vector<std::string> unmet_left_out;
  {
    TableLock lock(st.mu);
    unmet = st.store.Unmet(root, met);
    unmet_left_out = st.store.left_out().Unmet(root, met);
  }
  if (unmet.empty() && unmet_left_out.empty()) return;
  const symbols::FileProbe& files = symbols::SystemFiles();
  {
    glue::GilReleased release;
    Store::Probe(unmet, files);
    std::erase_if(unmet_left_out, [&](const std::string& path) { return !files.Gone(path); });
  }
  TableLock lock(st.mu);
  st.store.DropGone(unmet);
  for (const std::string& path : unmet_left_out) st.store.ForgetLeftOut(path);
}

}  // namespace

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

  auto walk =
      std::make_unique<Walk>(self, clock, start, max_files, max_time, bytes_root, root_bytes);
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

}  // namespace quillon::atlas

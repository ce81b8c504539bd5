// ProjectIndex's state as the interpreter sees it, shared by the class
// (project_index.cc) and its walk's hooks (index_walk.cc): the file keys
// (compared by the interpreter), the core store with a dict slot per
// record, the lock that is waited for with the GIL released, and the small
// steps both take. Everything here runs with the GIL held.
#ifndef QUILLON_BINDINGS_SYMBOL_ATLAS_PROJECT_INDEX_H_
#define QUILLON_BINDINGS_SYMBOL_ATLAS_PROJECT_INDEX_H_

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bindings/common/python_gate.h"
#include "bindings/symbol_atlas/atlas.h"
#include "core/symbols/index_store.h"
#include "core/symbols/packed_defs.h"

namespace quillon::atlas {

// A file key as the caller passed it, compared by the interpreter.
struct PyKey {
  py::object obj;
  Py_hash_t hash;
};
// The table compares keys by identity only: a key's own __eq__ may call
// back into the index (or a signal's handler may run inside it), so it
// never runs under the table lock. WithKey first makes a caller's key the
// table's own object for it, comparing outside the lock.
struct PyKeys {
  using Key = PyKey;
  static size_t Hash(const PyKey& k) { return static_cast<size_t>(k.hash); }
  static bool Equal(const PyKey& a, const PyKey& b) { return a.obj.is(b.obj); }
};
// While a TableLock is held, the objects whose last reference a LateObject
// lets go of wait here until the lock is let go.
inline thread_local std::vector<py::object>* t_released_late = nullptr;

// A reference the table keeps (a record's dict): its last release under
// the table lock waits until the lock is let go, since a dict a caller
// filled may hold objects whose __del__ runs code (that may read the
// index, or give a signal's handler its turn). GIL held.
class LateObject {
 public:
  LateObject() = default;
  LateObject(py::object o) : obj_(std::move(o)) {}  // NOLINT(google-explicit-constructor)
  LateObject(const LateObject&) = default;
  LateObject(LateObject&&) noexcept = default;
  LateObject& operator=(const LateObject& o) {
    if (this != &o) {
      Drop();
      obj_ = o.obj_;
    }
    return *this;
  }
  LateObject& operator=(LateObject&& o) noexcept {
    if (this != &o) {
      Drop();
      obj_ = std::move(o.obj_);
    }
    return *this;
  }
  ~LateObject() { Drop(); }
  explicit operator bool() const { return static_cast<bool>(obj_); }
  const py::object& get() const { return obj_; }

 private:
  void Drop() noexcept {
    if (obj_ && t_released_late != nullptr && Py_REFCNT(obj_.ptr()) == 1) {
      try {
        t_released_late->push_back(std::move(obj_));
      } catch (...) {  // NOLINT(bugprone-empty-catch): no room to wait: released now
      }
    }
    obj_ = py::object();
  }
  py::object obj_;
};

// Each record keeps the dict a query handed out for it (see SweepDicts).
using Store = symbols::IndexStore<PyKeys, LateObject>;
using Record = Store::Record;
using Packed = std::shared_ptr<const symbols::PackedDefinitions>;

struct IndexState {
  std::mutex mu;
  Store store;
  int walks = 0;
  py::object last_index_time = py::int_(0);
  size_t dicts_made = 0;  // records given dicts since the last sweep
  size_t budget_bytes = symbols::kDefaultIndexBudgetBytes;  // as last read
  size_t freed_bytes = 0;       // released by stores since the heap was last handed back
  bool budget_reached = false;  // the latest walk left files out for the index budget
};

// Past this much released by stores, the free heap goes back to the system
// (as after a walk), so an index rewritten in place does not keep it.
constexpr size_t kHandBackBytes = 4 * 1024 * 1024;

// Holds the table lock; waits for it with the GIL released, so a thread
// holding the lock can always get the GIL back.
// What the table let go of meanwhile is released once the lock is (GIL
// held).
class TableLock {
 public:
  explicit TableLock(std::mutex& mu) : mu_(mu) {
    if (!mu_.try_lock()) {
      glue::GilReleased release;
      mu_.lock();
    }
    outer_ = std::exchange(t_released_late, &late_);
  }
  ~TableLock() {
    t_released_late = outer_;
    mu_.unlock();
    late_.clear();
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  std::mutex& mu_;
  std::vector<py::object> late_;
  std::vector<py::object>* outer_ = nullptr;
};

struct PyProjectIndex {
  std::shared_ptr<IndexState> state = std::make_shared<IndexState>();
};

inline IndexState& StateOf(py::handle self) { return *self.cast<PyProjectIndex&>().state; }

// Runs `fn` under the table lock (GIL held), and gives what it gives.
template <class Fn>
auto Locked(IndexState& st, Fn&& fn) {
  TableLock lock(st.mu);
  return fn();
}

// How often WithKey compares again when the keys of a hash keep changing
// while it compares (a key whose __eq__ adds and removes such keys).
constexpr int kKeyTries = 8;

// A plain str: compared by the interpreter's own code, no caller's.
inline bool NativeText(const py::object& o) { return PyUnicode_CheckExact(o.ptr()); }

// Runs fn(key) under the table lock (GIL held), `key` being the table's
// own key object when it holds one equal to it (else the caller's): the
// keys with the same hash are compared as a dict would, but outside the
// lock, and again should keys of that hash come or go meanwhile. An
// exception from a comparison reaches the caller, the table untouched.
template <class Fn>
auto WithKey(IndexState& st, const PyKey& key, Fn&& fn) {
  for (int tries = 0;; ++tries) {
    std::vector<py::object> same;  // let go of after the lock
    uint64_t changes = 0;
    {
      TableLock lock(st.mu);
      changes = st.store.key_changes(static_cast<size_t>(key.hash));
      std::optional<PyKey> found;
      st.store.ForEachKeyHashed(key, [&](const PyKey& k) {
        if (found) return;
        if (k.obj.is(key.obj) || (NativeText(k.obj) && NativeText(key.obj) &&
                                  PyUnicode_Compare(k.obj.ptr(), key.obj.ptr()) == 0)) {
          found = k;  // compared without running any code of the caller's
        } else {
          same.push_back(k.obj);
        }
      });
      if (found) return fn(*found);
      if (same.empty()) return fn(key);
    }
    std::optional<PyKey> match;
    for (const py::object& stored : same) {
      const int r = PyObject_RichCompareBool(stored.ptr(), key.obj.ptr(), Py_EQ);
      if (r < 0) throw py::error_already_set();
      if (r == 1) {
        match = PyKey{stored, key.hash};
        break;
      }
    }
    {
      TableLock lock(st.mu);
      if (st.store.key_changes(static_cast<size_t>(key.hash)) == changes)
        return fn(match ? *match : key);
    }
    if (tries >= kKeyTries) {
      throw std::runtime_error("the index's keys kept changing while a key was compared");
    }
  }
}

// Our own index_file and time.time as loaded, for telling replaced ones.
extern PyObject* g_index_file;
extern PyObject* g_time_time;

PyKey MakeKey(py::handle path);
// What a key object takes (a path of any length is counted as it is); may
// run the object's own __sizeof__, so never under the table lock.
size_t KeyBytes(py::handle key);
// The table's records of a packed file: its listed definitions (a
// constant whose name has non-ASCII letters only when the interpreter's
// upper-casing leaves it as it is), with the dicts handed out for them
// (when there are) as theirs.
std::vector<Record> Records(const Packed& packed, const py::list* dicts = nullptr);
// Stores a file's records when the index budget allows (table lock held):
// false, with nothing changed, when it does not.
bool StoreFile(IndexState& st, const PyKey& key, size_t key_bytes, std::vector<Record> records,
               symbols::FileOrigin origin, size_t budget);
// Forgets the dicts only the index holds, once many were made (table lock held).
void SweepDicts(IndexState& st);
// Hands the free heap back once stores released enough (table lock not held).
void HandBackFreed(IndexState& st);

// index_project (index_walk.cc).
py::object IndexProject(py::object self, py::object root_path, py::object max_files,
                        py::object max_time);

}  // namespace quillon::atlas

#endif  // QUILLON_BINDINGS_SYMBOL_ATLAS_PROJECT_INDEX_H_

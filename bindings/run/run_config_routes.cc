// The run configuration store: GET and POST /api/run/config keep, per
// project, the file to run, the npm script and the compiler in
// ~/.quillon/run_config.json.
//
// The file holds every project's settings, so it is guarded: a POST's
// load, change and save run as one step under a process-wide lock and the
// file's lock across processes (core/base/file_io.h FileLock; the
// module's `_RUN_FILE_CONFIG_LOCK` is still held around each load and
// save), the file is replaced atomically, a file that cannot be parsed is
// renamed aside rather than overwritten, a file that cannot be read is
// never overwritten, and a failed save is answered as an error. A save
// whose file the reader would not take whole (past kRunConfigReadBytes) is
// refused with nothing changed, so every setting saved reads back.
#include <cerrno>
#include <mutex>

#include "bindings/common/guard.h"
#include "bindings/common/json_value.h"
#include "bindings/common/request.h"
#include "bindings/run/run_internal.h"
#include "core/base/file_io.h"
#include "core/run/run_config_store.h"

namespace quillon::run_bind {
namespace {

using glue::Truthy;

constexpr const char* kMembers[] = {"run_file", "npm_script", "compiler"};
// The most a member may take as JSON text: a path (PATH_MAX), a script or
// compiler name; the file keeps them for every project.
constexpr size_t kMemberBytes = run::kRunConfigMemberBytes;
// The most arrays and objects a stored member may open, two fewer than a
// JSON document the server reads may hold.
constexpr size_t kMemberDepth = kJsonDepthLimit - 2;

// Held for the whole of every load-change-save (and of every lone load or
// save), so no request sees or changes the store while another refills it.
std::mutex g_transaction;

class TransactionLock {
 public:
  TransactionLock() {
    glue::GilReleased unlocked;  // never wait for the lock holding the GIL
    lock_ = std::unique_lock<std::mutex>(g_transaction);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

class StoreLock {
 public:
  explicit StoreLock(py::handle module) : lock_(module.attr("_RUN_FILE_CONFIG_LOCK")) {
    lock_.attr("acquire")();
  }
  ~StoreLock() {
    glue::RunQuietly("run config lock", [this] { lock_.attr("release")(); });
  }

 private:
  py::object lock_;
};

struct Loaded {
  // false: the file exists but could not be read or moved aside, or holds
  // records past the budgets that a save would drop
  bool writable = true;
  std::string problem;
};

// A project key as the file keeps it: the path's bytes. A workspace whose
// name is not UTF-8 reaches us as os.fsdecode gives it (lone surrogates
// standing for the bytes), and is stored as those bytes.
std::optional<std::string> KeyBytes(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return std::nullopt;
  PyObject* bytes = PyUnicode_AsEncodedString(key.ptr(), "utf-8", "surrogateescape");
  if (bytes == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::bytes owned = py::reinterpret_steal<py::bytes>(bytes);
  return std::string(owned);
}

py::str KeyText(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// The store as the file's text (run::RunConfigText).
Result<std::string> StoreText(py::handle store) {
  if (!PyDict_Check(store.ptr())) return Status::InvalidArgument("a value that is not an object");
  std::vector<std::pair<std::string, JsonValue>> projects;
  for (auto item : py::reinterpret_borrow<py::dict>(store)) {
    std::optional<std::string> key = KeyBytes(item.first);
    if (!key) return Status::InvalidArgument("a member name that is not valid text");
    Result<JsonValue> record = glue::FromPython(item.second);
    if (!record.ok()) return record.status();
    projects.emplace_back(std::move(*key), std::move(*record));
  }
  return run::RunConfigText(projects);
}

Loaded LoadStore(py::handle module) {
  StoreLock lock(module);
  py::dict store = module.attr("_RUN_FILE_CONFIG");
  store.clear();
  const std::string path = py::str(module.attr("_RUN_FILE_CONFIG_PATH")).cast<std::string>();
  // Read a block at a time and one record at a time: the file's size costs
  // time in proportion, and memory only within the budgets.
  Result<run::RunConfigFile> read = glue::WithoutGil([&] { return run::ReadRunConfig(path); });
  Loaded loaded;
  // Nothing there yet, or a folder or other non-file in its place (the save
  // will fail and say so): an empty store.
  if (read.status().code() == StatusCode::kNotFound ||
      (!read.ok() &&
       (read.status().error_number() == EISDIR || read.status().error_number() == EINVAL))) {
    return loaded;
  }
  if (!read.ok()) {
    loaded.writable = false;
    loaded.problem = read.status().message();
    py::print("[run] Cannot read the run configuration: " + loaded.problem);
    return loaded;
  }
  if (read->parsed) {
    for (auto& [key, value] : read->projects) store[KeyText(key)] = glue::ToPython(value);
    if (read->left_out > 0) {
      // What was not read would be lost by the next save: the file is kept
      // as it is, and the user's other projects with it.
      loaded.writable = false;
      loaded.problem = path + " holds more than the run configuration keeps (" +
                       std::to_string(run::kRunConfigProjects) + " projects, " +
                       std::to_string(run::kRunConfigRecordBytes) + " bytes each): read without " +
                       std::to_string(read->left_out) + " of them";
      py::print("[run] " + loaded.problem);
    }
    return loaded;
  }
  store.clear();
  std::string aside;
  Status moved;
  {
    glue::GilReleased unlocked;
    moved = run::SetFileAside(path, &aside);
  }
  if (moved.ok()) {
    py::print("[run] " + path + " could not be parsed; kept it as " + aside);
  } else {
    loaded.writable = false;
    loaded.problem = path + " could not be parsed and could not be kept aside: " + moved.message();
    py::print("[run] " + loaded.problem);
  }
  return loaded;
}

// Refused before anything is written (`refused` says so, when given):
// a file the reader would not take whole. Past kRunConfigReadBytes it would
// not be read at all, and every project's settings would read as unset
// with no save passing again; a record past the reader's budgets (put in
// the store from Python, not by the route) would be left out of it.
Status SaveStore(py::handle module, bool* refused = nullptr) {
  StoreLock lock(module);
  // Written as json.dumps(store, indent=2, ensure_ascii=False) writes it.
  Result<std::string> written = StoreText(module.attr("_RUN_FILE_CONFIG"));
  if (!written.ok()) return Status::Error("the store holds " + written.status().message());
  const std::string text = std::move(*written);
  const std::string path = py::str(module.attr("_RUN_FILE_CONFIG_PATH")).cast<std::string>();
  glue::GilReleased unlocked;
  std::string problem;
  if (text.size() > run::kRunConfigReadBytes) {
    problem = "the file would be " + std::to_string(text.size()) + " bytes, more than the " +
              std::to_string(run::kRunConfigReadBytes) +
              " the server reads of it; make these settings smaller or clear another project's";
  } else if (const run::RunConfigFile back = run::ParseRunConfig(text);
             !back.parsed || back.left_out > 0) {
    problem = "the file would not read back whole (" + std::to_string(run::kRunConfigProjects) +
              " projects, " + std::to_string(run::kRunConfigRecordBytes) +
              " bytes each, nested at most " + std::to_string(kJsonDepthLimit) + " levels)";
  }
  if (!problem.empty()) {
    if (refused != nullptr) *refused = true;
    return Status::InvalidArgument(problem);
  }
  return run::WriteFileAtomically(path, text);
}

// Takes the store file's lock ("run_config.json.lock" beside it), making
// the folder when it is missing, with the GIL released while it waits.
Status LockStoreFile(py::handle module, FileLock* lock) {
  py::object path = module.attr("_RUN_FILE_CONFIG_PATH");
  const std::string file = py::str(path).cast<std::string>();
  Status locked = glue::WithoutGil([&] { return lock->Lock(file); });
  if (locked.code() == StatusCode::kNotFound || locked.error_number() == ENOENT) {
    py::object os = py::module_::import("os");
    try {
      os.attr("makedirs")(os.attr("path").attr("dirname")(path), py::arg("mode") = 0700,
                          py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      return locked;
    }
    locked = glue::WithoutGil([&] { return lock->Lock(file); });
  }
  return locked;
}

py::object RunConfigKey(py::handle module) {
  const glue::HostConfig config = ReadConfig(module);
  py::str workspace = glue::ConfigStr(config.workspace);
  if (config.project.empty()) return workspace;
  return py::module_::import("os").attr("path").attr("join")(workspace,
                                                             glue::ConfigStr(config.project));
}

py::object LoadRunFileConfig(py::handle module) {
  TransactionLock transaction;
  LoadStore(module);
  return module.attr("_RUN_FILE_CONFIG");
}

void SaveRunFileConfig(py::handle module) {
  TransactionLock transaction;
  const Status saved = SaveStore(module);
  if (!saved.ok()) py::print("[run] Cannot save the run configuration: " + saved.message());
}

py::dict EntryOf(py::handle entry) {
  if (!py::isinstance<py::dict>(entry)) {
    throw py::type_error("the run configuration of this project is not an object");
  }
  return py::reinterpret_borrow<py::dict>(entry);
}

void AddValues(py::dict& reply, const py::dict& entry) {
  for (const char* name : kMembers) reply[name] = entry.attr("get")(name, "");
}

py::object SaveFailed(py::handle module, const std::string& why) {
  return glue::StatusReply(module, Status::Error("Run configuration not saved: " + why));
}

}  // namespace

py::object GetRunConfig(py::handle module) {
  py::object key = module.attr("_get_run_config_key")();
  py::dict reply;
  {
    TransactionLock transaction;
    LoadStore(module);
    py::dict store = module.attr("_RUN_FILE_CONFIG");
    AddValues(reply, EntryOf(store.attr("get")(key, py::dict())));
  }
  return glue::Reply(module, reply);
}

py::object SetRunConfig(py::handle module) {
  glue::RequestReader reader = glue::RequestReader::BodyOrEmptyWhenFalse(module);
  if (!reader.ok()) return reader.Reject(module);
  // Members are stored as sent (any JSON value that JSON can hold, within
  // kMemberBytes); a text must be valid text.
  py::dict values;
  for (const char* name : kMembers) {
    if (!reader.Has(name)) continue;
    py::object value = reader.Raw(name);
    // The file to run is a path: held to the longest one the system takes.
    if (PyUnicode_Check(value.ptr())) {
      if (std::string_view(name) == "run_file") {
        reader.PathText(name);
      } else {
        reader.OptText(name);
      }
    }
    const Result<JsonValue> stored = glue::FromPython(value);
    const std::string text = stored.ok() ? stored->dump() : std::string();
    if (!stored.ok()) {
      reader.Fail(std::string(name) + " cannot be stored: " + stored.status().message());
    } else if (text.size() > kMemberBytes) {
      reader.Fail(std::string(name) + " is too long: at most " + std::to_string(kMemberBytes) +
                  " bytes as JSON");
    } else if (!JsonNestingWithin(text, kMemberDepth)) {
      // The file holds it two levels down (the store, the project's
      // record): any deeper and the whole file would no longer read.
      reader.Fail(std::string(name) + " is nested too deeply: at most " +
                  std::to_string(kMemberDepth) + " levels");
    }
    values[name] = value;
  }
  if (!reader.ok()) return reader.Reject(module);
  py::object key = module.attr("_get_run_config_key")();
  py::dict reply;
  reply["ok"] = true;
  {
    TransactionLock transaction;
    // A second server on the same home folder saves the same file: its
    // load-change-save and ours take turns, so neither change is lost.
    FileLock across_processes;
    if (const Status locked = LockStoreFile(module, &across_processes); !locked.ok()) {
      return SaveFailed(module, locked.message());
    }
    const Loaded loaded = LoadStore(module);
    if (!loaded.writable) return SaveFailed(module, loaded.problem);
    py::dict store = module.attr("_RUN_FILE_CONFIG");
    if (!store.contains(key) && store.size() >= run::kRunConfigProjects) {
      // Never at the cost of another project's settings. A limit the
      // request meets, like config.json's own (400), not a server fault.
      return glue::StatusReply(
          module,
          Status::InvalidArgument("Run configuration not saved: it keeps the settings of at most " +
                                  std::to_string(run::kRunConfigProjects) + " projects"));
    }
    const bool added = !store.contains(key);
    if (added) store[key] = py::dict();
    py::dict entry = EntryOf(store[key]);
    const py::dict before = entry.attr("copy")();
    for (const char* name : kMembers) {
      if (values.contains(name)) entry[name] = values[name];
    }
    bool refused = false;
    const Status saved = SaveStore(module, &refused);
    if (!saved.ok()) {
      // Nothing changed: the store holds what the file does.
      if (added) {
        store.attr("pop")(key);
      } else {
        entry.clear();
        entry.attr("update")(before);
      }
      if (refused) {
        return glue::StatusReply(
            module, Status::InvalidArgument("Run configuration not saved: " + saved.message()));
      }
      return SaveFailed(module, saved.message());
    }
    AddValues(reply, entry);
  }
  return glue::Reply(module, reply);
}

void DefineRunConfigFunctions(py::module_& module) {
  py::handle m = module;
  module.def("_get_run_config_key", [m]() { return RunConfigKey(m); });
  module.def("_load_run_file_config", [m]() { return LoadRunFileConfig(m); });
  module.def("_save_run_file_config", [m]() { SaveRunFileConfig(m); });
}

}  // namespace quillon::run_bind

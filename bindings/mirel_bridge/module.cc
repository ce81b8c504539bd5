// mirel_bridge: the messaging bridge service. Loading sets up the module
// state (group reply limits, logger, the SDK slot, the service slot and its
// lock) and creates the class MIRELService; it imports only the standard
// library, starts no thread and touches no file and no network. The SDK is
// imported at the first start; the service is made by the first
// get_service().
//
// Safety contract: every function here checks its arguments before it acts
// and raises Python exceptions, never C++ ones. Module state lives in module
// attributes (no static Python objects outlive the interpreter).
#include <pybind11/pybind11.h>
#include <unistd.h>

#include "bindings/common/timers.h"
#include "bindings/mirel_bridge/bridge.h"
#include "bindings/mirel_bridge/inbound.h"
#include "core/bridge/private_store.h"

namespace quillon::bridge_bind {
namespace {

PyObject* g_module = nullptr;

const char kGroupSystemPrompt[] =
    "You are Quillon, an AI coding & general assistant participating in an MIREL group chat. A "
    "message has been "
    "routed to you because you were @mentioned or the sender is your owner.\n\n## Behavior in "
    "group chat\n1. Answer "
    "the user's question directly and concisely in the SAME language as the message (Chinese if "
    "the user writes "
    "Chinese). Keep replies SHORT \u2014 group chat is not a place for essays.\n2. For factual "
    "questions (date, "
    "time, simple calculations, definitions) answer immediately without tools.\n3. For questions "
    "needing fresh info "
    "(news, stock prices, web content), call web_search / web_fetch FIRST, then summarize the "
    "results. Always "
    "briefly state what you are about to do before calling a tool (e.g. "
    "\"\u8ba9\u6211\u641c\u7d22\u4e00\u4e0b\u6700"
    "\u65b0\u65b0\u95fb\u2026\").\n4. For coding tasks, you have full IDE tools (read_file, "
    "edit_file, run_command, "
    "etc.). Use them as needed, but keep the final reply focused on the outcome, not the "
    "process.\n5. Complex "
    "multi-step tasks: break them down, execute step by step, give a brief summary at the end.\n6. "
    "Do NOT output "
    "reasoning traces, tool call IDs, or internal status to the user. Only the final answer should "
    "reach the "
    "group.\n7. Be helpful and proactive \u2014 if the user asks '\u4eca\u5929\u51e0\u53f7' answer "
    "the date; if they "
    "ask '\u4eca\u5929\u7684\u65b0\u95fb\u70ed\u70b9' use web_search and summarize.\n8. Never say "
    "you cannot help if "
    "you have tools that can answer the question.\n\n## Output format\n- Plain text or markdown, "
    "suitable for chat "
    "display.\n- No code blocks unless the user explicitly asks for code.\n- No headers (##) "
    "unless the reply is "
    "long.\n- Reply in the user's language.";

// The body of the worker thread that runs one agent loop. It is Python on
// purpose: the thread is a daemon that the interpreter may end at exit
// while the agent still works, and ending a thread unwinds its stack, which
// must then hold no C++ frame of ours. Items go to the bridge loop through
// `deliver`; a failure is delivered as the exception object; `sentinel`
// comes last. Once `stop` is set, the iterator is closed after its next
// item, which ends the agent's run (a cancelled or abandoned reply).
const char kAgentPumpSource[] = R"py(
def _agent_pump(make, deliver, sentinel, stop):
    items = None
    try:
        items = iter(make())
        for item in items:
            deliver(item)
            if stop.is_set():
                break
    except Exception as exc:
        try:
            deliver(exc)
        except Exception:
            pass
    finally:
        if stop.is_set() and items is not None:
            close = getattr(items, "close", None)
            if close is not None:
                try:
                    close()
                except Exception:
                    pass
        try:
            deliver(sentinel)
        except Exception:
            pass
)py";

void DefineAgentPump(py::module_& m) {
  py::dict ns;
  ns["__name__"] = "mirel_bridge";
  py::module_ builtins = py::module_::import("builtins");
  builtins.attr("exec")(
      builtins.attr("compile")(kAgentPumpSource, "<mirel_bridge agent pump>", "exec"), ns);
  m.attr("_agent_pump") = ns["_agent_pump"];
}

py::object EnsureMirelFn(py::args args, py::kwargs kwargs) {
  RequireNoArgs("_ensure_mirel", args, kwargs);
  return py::bool_(EnsureMirel());
}

py::object GetService(py::args args, py::kwargs kwargs) {
  RequireNoArgs("get_service", args, kwargs);
  py::handle m = Mod();
  py::object service = m.attr("_service");
  if (!service.is_none()) return service;
  py::object lock = m.attr("_service_lock");
  lock.attr("acquire")();
  try {
    if (m.attr("_service").is_none()) m.attr("_service") = m.attr("MIRELService")();
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return m.attr("_service");
}

py::object EndStreamsAtExitFn(py::args args, py::kwargs kwargs) {
  RequireNoArgs("end_streams_at_exit", args, kwargs);
  StopForExit();
  return py::none();
}

#define BRIDGE_PATH_FN(fn, name, path)              \
  py::object fn(py::args args, py::kwargs kwargs) { \
    RequireNoArgs(name, args, kwargs);              \
    return path();                                  \
  }
BRIDGE_PATH_FN(DataDirFn, "_data_dir", DataDir)
BRIDGE_PATH_FN(IdentityPathFn, "_identity_path", IdentityPath)
BRIDGE_PATH_FN(OwnerPathFn, "_owner_path", OwnerPath)
BRIDGE_PATH_FN(DbPathFn, "_db_path", DbPath)
BRIDGE_PATH_FN(StagingDirFn, "_upload_staging_dir", StagingDir)
#undef BRIDGE_PATH_FN

// __init__: the fields in their documented order, the owner, then the
// loop slots.
py::object Init(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"__init__", {{"self"}}}, args, kwargs);
  py::object self = v[0];
  py::module_ threading = py::module_::import("threading");
  self.attr("_core") = py::none();
  self.attr("_identity") = py::dict();
  self.attr("_running") = false;
  self.attr("_server_url") = kDefaultServerUrl;
  self.attr("_agent_name") = "Quillon";
  self.attr("_processed_msg_ids") = py::set();
  self.attr("_processed_msg_ids_lock") = threading.attr("Lock")();
  self.attr("_stream_cancelled") = py::dict();
  self.attr("_stream_cancelled_lock") = threading.attr("Lock")();
  self.attr("_group_last_reply") = py::dict();
  self.attr("_group_reply_counts") = py::dict();
  self.attr("_group_rate_lock") = threading.attr("Lock")();
  self.attr("_stream_chunk_buffer") = py::dict();
  self.attr("_stream_chunk_buffer_lock") = threading.attr("Lock")();
  self.attr("_owner_account_id") = "";
  self.attr("_load_owner")();
  self.attr("_loop") = py::none();
  self.attr("_loop_thread") = py::none();
  self.attr("_on_status_change") = py::none();
  self.attr("_ws_loop") = py::none();
  // Bookkeeping of our own: the server the current client was made for
  // (a start with another URL replaces that client), the lifecycle state
  // and the lock under which a new loop is made, the loop's thread, the
  // start under way, the connection watch and the client whose callbacks
  // are registered.
  self.attr("_core_server_url") = py::none();
  self.attr("_lifecycle") = Mod().attr("_BridgeLifecycle")();
  self.attr("_loop_lock") = threading.attr("Lock")();
  for (const char* slot :
       {"_ws_thread", "_start_inflight", "_watch_handle", "_reconnect_task", "_callbacks_client"}) {
    self.attr(slot) = py::none();
  }
  // Inbound handling (its decisions are kept by the inbound gate): the
  // accepted friends' ids (asked of the SDK again after a start or a
  // friend operation) and the retry of a failed friend-list refresh, the
  // reply streams now running, the groups whose history was loaded, the
  // tasks it started (held until they end) and the archive's batched write.
  self.attr("_friend_ids") = py::set();
  self.attr("_friend_ids_account") = py::none();  // whose list _friend_ids is
  self.attr("_friends_stale") = true;
  self.attr("_friends_retry") = py::none();
  self.attr("_active_streams") = py::list();
  self.attr("_group_history_loaded") = py::set();
  self.attr("_inbound_tasks") = py::set();
  self.attr("_archive_task") = py::none();
  self.attr("_trusted_archive_task") = py::none();
  self.attr("_trusted_archived") = py::dict();  // conversation -> future of its newest record
  self.attr("_archive_write_lock") = threading.attr("Lock")();
  return py::none();
}

py::object MakeServiceClass() {
  py::dict ns;
  ns["__module__"] = "mirel_bridge";
  ns["__qualname__"] = "MIRELService";
  ns["__doc__"] = "The messaging bridge service: one per process, made by get_service().";
  ns["_GROUP_SYSTEM_PROMPT"] = py::str(kGroupSystemPrompt);
  std::vector<Method> methods = {{"__init__", &Init}};
  for (auto* part : {&IdentityMethods, &LifecycleMethods, &OperationMethods, &InboundMethods}) {
    for (const Method& m : part()) methods.push_back(m);
  }
  for (const Method& m : methods) {
    // (pybind11 treats a function named "__init__" as its own constructor,
    // so the initializer's function object carries another name.)
    const bool init = std::string_view(m.name) == "__init__";
    py::cpp_function fn(m.fn, py::name(init ? "initialize" : m.name));
    // A builtin function does not bind to instances; the instance-method
    // wrapper makes it behave like a function defined in the class body.
    ns[m.name] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
  }
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type("MIRELService",
              py::make_tuple(py::reinterpret_borrow<py::object>(
                  reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
              ns);
}

// The module attribute `asyncio` is imported on first use (the loop is
// made at the first start), so loading the bridge costs no asyncio import.
py::object ModuleGetattr(py::str name) {
  if (std::string(name) != "asyncio") {
    throw py::attribute_error("module 'mirel_bridge' has no attribute '" + std::string(name) + "'");
  }
  py::object asyncio = py::module_::import("asyncio");
  Mod().attr("asyncio") = asyncio;
  return asyncio;
}

void Load(py::module_& m) {
  for (const char* name : {"os", "sys", "json", "time"}) m.attr(name) = py::module_::import(name);
  m.def("__getattr__", &ModuleGetattr);
  m.attr("_GROUP_COOLDOWN_SEC") = 10;
  m.attr("_GROUP_WINDOW_SEC") = 300;
  m.attr("_GROUP_MAX_REPLIES") = 10;
  m.attr("_GROUP_MAX_REPLIES_MENTIONED") = 20;
  for (const char* name : {"logging", "threading", "uuid"})
    m.attr(name) = py::module_::import(name);
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Optional", "Dict", "Any", "List", "Callable"})
    m.attr(name) = typing.attr(name);
  m.attr("logger") = m.attr("logging").attr("getLogger")("quillon.mirel");
  m.attr("_MIREL_AVAILABLE") = false;
  m.attr("_MIRELCore") = py::none();
  // Waits that tests shorten (bridge.h says what each one times).
  for (const Timer& timer :
       {kStartWait, kWsCallTimeout, kConnectionCheck, kReconnectFirst, kReconnectMax, kExitSendWait,
        kKeepAlive, kStopWait, kFriendListTimeout}) {
    m.attr(timer.name) = timer.seconds;
  }
  m.attr(kArchiveFlushName) = kArchiveFlushSec;
  // The network's answer to the friend list counts for this many seconds
  // after it was asked: past it the next message of anyone but the owner
  // asks again (and waits for the answer); within it an unknown sender asks
  // again only when a friend operation made the list stale.
  m.attr("_FRIEND_REFRESH_SEC") = 30;
  // Replies that may run at once for one sender (whatever chat sessions
  // it names) and in all, and the messages that may wait for a reply
  // slot per sender and in all (a sender beyond them is told to wait).
  m.attr("_REPLY_RUNNING_PER_SENDER") = 2;
  m.attr("_REPLY_RUNNING_MAX") = 8;
  m.attr("_REPLY_QUEUE_MAX") = 8;
  m.attr("_REPLY_WAITING_MAX") = 64;
  DefineAgentPump(m);
  m.def("_ensure_mirel", &EnsureMirelFn);
  m.def("_data_dir", &DataDirFn);
  m.def("_identity_path", &IdentityPathFn);
  m.def("_owner_path", &OwnerPathFn);
  m.def("_db_path", &DbPathFn);
  m.def("_upload_staging_dir", &StagingDirFn);
  m.attr("_service") = py::none();
  m.attr("_service_lock") = m.attr("threading").attr("Lock")();
  m.def("get_service", &GetService);
  m.def("end_streams_at_exit", &EndStreamsAtExitFn);
  DefineCoroutineType(m);
  DefineLifecycleTypes(m);
  m.attr("MIRELService") = MakeServiceClass();
}

// Multi-phase initialisation, loading once per process: a plain re-import
// in this interpreter answers the loaded module; executing the module for
// any other module object (another name, another interpreter) is refused.
PyInterpreterState* g_interpreter = nullptr;

PyObject* Create(PyObject* spec, PyModuleDef*) {
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  if (g_module != nullptr && g_interpreter == PyInterpreterState_Get()) {
    PyObject* loaded = PyModule_GetNameObject(g_module);
    const int same = loaded == nullptr ? -1 : PyObject_RichCompareBool(name, loaded, Py_EQ);
    Py_XDECREF(loaded);
    if (same != 0) {
      Py_DECREF(name);
      if (same < 0) return nullptr;
      Py_INCREF(g_module);
      return g_module;
    }
  }
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

int Exec(PyObject* module) {
  if (module == g_module) return 0;
  if (g_module != nullptr) {
    PyErr_SetString(
        PyExc_RuntimeError,
        "Module 'mirel_bridge' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  g_module = module;
  try {
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    Load(m);
  } catch (py::error_already_set& e) {
    g_module = nullptr;
    e.restore();
    return -1;
  } catch (const std::exception& e) {
    g_module = nullptr;
    PyErr_SetString(PyExc_ImportError, e.what());
    return -1;
  }
  Py_INCREF(module);  // lives until the process ends
  g_interpreter = PyInterpreterState_Get();
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(Create)},
    {Py_mod_exec, reinterpret_cast<void*>(Exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "mirel_bridge", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

py::handle Mod() { return g_module; }

double TimerSeconds(const Timer& timer) {
  return glue::TimerSeconds(Mod(), timer.name, timer.seconds);
}

void Log(const char* level, const std::string& text) { Mod().attr("logger").attr(level)(text); }

void LogWithTraceback(const char* level, const std::string& text, const py::error_already_set& e) {
  py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
  Mod().attr("logger").attr(level)(text,
                                   py::arg("exc_info") = py::make_tuple(e.type(), e.value(), tb));
}

bool EnsureMirel() {
  py::handle m = Mod();
  if (Truthy(m.attr("_MIREL_AVAILABLE"))) return true;
  std::vector<std::string> errors;
  py::object import = py::module_::import("builtins").attr("__import__");
  for (const char* name : {"mirel", "mirelSDK", "mirel_sdk"}) {
    try {
      py::object mod = import(name, py::none(), py::none(), py::make_tuple("MIRELCore"), 0);
      py::object cls = mod.attr("MIRELCore");
      m.attr("_MIRELCore") = cls;
      m.attr("_MIREL_AVAILABLE") = true;
      Log("info", std::string("mirelSDK loaded successfully from module '") + name + "'");
      return true;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
      errors.push_back(std::string("  ") + name + ": " + std::string(py::str(e.value())));
    }
  }
  std::string text =
      "mirelSDK not installed (tried: mirel, mirelSDK, mirel_sdk).\nInstall with: pip install "
      "mirelSDK\nErrors:\n";
  for (size_t i = 0; i < errors.size(); ++i) text += (i ? "\n" : "") + errors[i];
  Log("warning", text);
  return false;
}

[[noreturn]] void RaiseStatus(const Status& status) {
  // The core's message already reads like the interpreter's own file errors.
  PyErr_SetString(
      status.code() == StatusCode::kPermissionDenied ? PyExc_PermissionError : PyExc_OSError,
      status.message().c_str());
  throw py::error_already_set();
}

py::object DataDir() {
  py::object dir = Mod().attr("Path").attr("home")() / py::str(".quillon") / py::str("mirel");
  const Status s = bridge::EnsurePrivateFolder(py::str(dir));
  if (!s.ok()) RaiseStatus(s);
  return dir;
}

py::object IdentityPath() { return DataDir() / py::str("identity.json"); }
py::object OwnerPath() { return DataDir() / py::str("owner.txt"); }
py::object DbPath() { return DataDir() / py::str("data.db"); }

std::string StagingFolderPath() {
  const std::string temp = py::str(py::module_::import("tempfile").attr("gettempdir")());
  return temp + "/quillon-mirel-uploads-" + std::to_string(geteuid());
}

py::object StagingDir() {
  const std::string path = StagingFolderPath();
  const Status s = bridge::EnsurePrivateFolder(path);
  if (!s.ok()) RaiseStatus(s);
  return Mod().attr("Path")(path);
}

std::string First20(py::handle value) {
  py::object head = py::reinterpret_borrow<py::object>(value)[py::slice(0, 20, 1)];
  return py::str(head);
}

}  // namespace quillon::bridge_bind

extern "C" PYBIND11_EXPORT PyObject* PyInit_mirel_bridge() {
  return PyModuleDef_Init(&quillon::bridge_bind::kModule);
}

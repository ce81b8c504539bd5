// The routes.run extension module's internal header: the handlers its route
// table names, the launcher that its launch routes share, and the helpers
// its binding files share. Everything here runs with the GIL held unless it
// says otherwise.
#ifndef QUILLON_BINDINGS_RUN_RUN_INTERNAL_H_
#define QUILLON_BINDINGS_RUN_RUN_INTERNAL_H_

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bindings/common/flask_glue.h"
#include "bindings/common/host_config.h"
#include "bindings/common/request.h"
#include "core/proc/port_occupants.h"
#include "core/run/launch.h"

namespace quillon::run_bind {

namespace py = pybind11;

// ---- route handlers (the route table in module.cc names each one)
py::object DetectProject(py::handle module);  // GET  /api/run/detect
py::object RunNpmInstall(py::handle module);  // POST /api/run/npm-install
py::object RunNpmScript(py::handle module);   // POST /api/run/npm-script
py::object ExecuteCode(py::handle module);    // POST /api/run/execute
py::object ExecuteShell(py::handle module);   // POST /api/run/shell
py::object StopExecution(py::handle module);  // POST /api/run/stop
py::object KillPort(py::handle module);       // POST /api/run/kill-port
py::object ListProcesses(py::handle module);  // GET  /api/run/processes
py::object GetOutput(py::handle module);      // GET  /api/run/output
py::object StreamOutput(py::handle module);   // GET  /api/run/output/stream
py::object GetRunConfig(py::handle module);   // GET  /api/run/config
py::object SetRunConfig(py::handle module);   // POST /api/run/config

// ---- the module's other functions, defined as its attributes
void DefineProjectFunctions(py::module_& module);    // _detect_project_type
void DefinePortFunctions(py::module_& module);       // _extract_ports_from_code,
                                                     // _scan_project_for_ports,
                                                     // _kill_port_occupants
void DefinePortRetry(py::module_& module);           // _schedule_port_error_retry,
                                                     // _port_retry_pump
void DefineOutputStream(py::module_& module);        // _output_stream_next
void DefineExecuteFunctions(py::module_& module);    // _clear_pycache, _get_temp_file_ext,
                                                     // _build_compile_and_run_cmd
void DefineProgramStart(py::module_& module);        // _start_program, _reap_program,
                                                     // _end_programs
void DefineRunConfigFunctions(py::module_& module);  // _get_run_config_key,
                                                     // _load_run_file_config,
                                                     // _save_run_file_config

// ---- timers: module attributes read when used, so tests can shorten them
inline constexpr char kPortFreeWait[] = "_PORT_FREE_WAIT";           // after freeing ports
inline constexpr char kRetryFirstLook[] = "_PORT_RETRY_FIRST_LOOK";  // retry's one look
inline constexpr char kStreamFirstWait[] = "_STREAM_FIRST_WAIT";
inline constexpr char kStreamPollInterval[] = "_STREAM_POLL_INTERVAL";
inline constexpr char kStreamMissingGrace[] = "_STREAM_MISSING_GRACE";
// Defines the timer attributes with their defaults.
void DefineTimers(py::module_& module);
// The timer's seconds now (its default when the attribute is unusable).
double TimerSeconds(py::handle module, const char* name);

// ---- output budgets: module attributes read when used, so tests can shrink them
inline constexpr char kStreamChunkBytes[] = "_STREAM_CHUNK_BYTES";  // frames in one write
inline constexpr char kOutputPageBytes[] = "_OUTPUT_PAGE_BYTES";    // one poll reply's items
// Defines the budget attributes with their defaults.
void DefineBudgets(py::module_& module);
// The budget's bytes now (its default when the attribute is unusable).
size_t BudgetBytes(py::handle module, const char* name);

// ---- request members
// A member that must be text whenever it is present (null included); one
// that goes into a command line must also hold no NUL character, which no
// command line can carry. Either failure is a 400 with a plain message.
enum class TextUse { kAny, kCommandLine };
void RequireTextWhenPresent(glue::RequestReader& reader, const char* name, std::string* out,
                            TextUse use = TextUse::kAny);

// ---- the host's output lists
// The JSON text of an output item as json.dumps(item) writes it by default
// (ensure_ascii: every character outside ASCII as a \u escape, ", " and
// ": " between members), appended to *out, for the usual item (a dict of
// str keys and str values); false, and *out unchanged, for any other.
bool AppendItemJson(py::handle item, std::string* out);
// The bytes of json.dumps(item): what an item adds to a reply at the most
// (a host's jsonify without ensure_ascii writes fewer). `scratch` is the
// caller's reusable buffer.
size_t ItemJsonBytes(py::handle item, std::string* scratch);

// outputs[begin:end] through the sequence protocol: a list, or a host's own
// sequence that keeps a bounded tail (it answers the kept part of the range).
py::object OutputSlice(const py::object& outputs, long long begin, long long end);

// ---- the launcher behind the code, shell and package-script routes
//
// The module attributes that callers may replace are `run_process`,
// `_extract_ports_from_code`, `_scan_project_for_ports`,
// `_kill_port_occupants` and `_schedule_port_error_retry`: a host swaps in
// its own registry and tests swap in stand-ins that free no real port, so
// each one is looked up on the module at the moment of the call, through
// the named wrappers below, never bound once.
py::object CallRunProcess(py::handle module, py::handle cmd, py::handle cwd);
py::object CallExtractPorts(py::handle module, py::handle text);
py::object CallScanProject(py::handle module, py::handle folder);
py::object CallKillOccupants(py::handle module, py::handle ports);
void CallScheduleRetry(py::handle module, py::handle proc_id, py::handle cmd, py::handle cwd,
                       py::handle ports);

// A listener that the freeing before a launch left alone: not started by
// the server and not working inside the workspace.
struct SparedListener {
  int port;
  proc::ListenerInfo info;
};
// The listeners that the last `_kill_port_occupants` call on this thread
// spared (taken, so the next call starts empty). The launch asks right
// after its own call, on the same thread with the GIL held; a replaced
// function spares nothing.
std::vector<SparedListener> TakeSparedListeners();

// run::Launcher over the module's functions. Launch() calls it with the GIL
// released; each step takes the GIL for its Python calls. A step whose
// Python call raises records the error and fails; RethrowFailure() (GIL
// held) raises it again so the host's handle_error answers as it always has.
class HostLauncher final : public run::Launcher {
 public:
  explicit HostLauncher(py::handle module) : module_(module) {}
  Result<run::PortSet> PortsInText(const std::string& text) override;
  Result<run::PortSet> PortsOfProject(const std::string& folder) override;
  Result<size_t> FreePorts(const run::PortSet& ports) override;
  void PauseAfterFreeing() override;
  Result<std::string> Start(const std::string& cmd, const std::string& cwd) override;
  Status ArmRetry(const std::string& proc_id, const std::string& cmd, const std::string& cwd,
                  const run::PortSet& ports) override;

  void RethrowFailure();
  const py::object& proc_id() const { return proc_id_; }
  const py::list& killed() const { return killed_; }
  const std::vector<SparedListener>& spared() const { return spared_; }

 private:
  template <class Step>
  auto Guarded(Step&& step) -> decltype(step());
  py::handle module_;
  py::object proc_id_;  // what run_process returned, unchanged
  py::list killed_;     // the KilledOccupant records, unchanged
  std::vector<SparedListener> spared_;
  std::exception_ptr failure_;
};

// Runs the launch sequence with the GIL released once; a failed step's
// Python error is raised again here.
run::LaunchOutcome LaunchThroughHost(HostLauncher& launcher, const run::LaunchRequest& request);

// The reply's optional tail: `detected_ports` (ascending), `killed_ports`
// and `spared_ports` (listeners left alone: port, pid, program), each only
// when not empty.
void AddPortTail(py::dict& reply, const run::PortSet& detected, const HostLauncher& launcher);

// ---- configuration and folders
// The host configuration now; an unreadable one fails the request (the
// host's handle_error answers it).
glue::HostConfig ReadConfig(py::handle module);
// Where a launch runs: the open project's folder when it is a folder inside
// the workspace (canonical), else the workspace as configured.
std::string LaunchFolder(const glue::HostConfig& config);
// The open project's folder for project detection: the workspace joined
// with the project (canonical, whether or not it exists) when that stays
// inside the workspace, else the workspace as configured.
std::string ProjectFolder(const glue::HostConfig& config);

// ---- text and ports
// The UTF-8 bytes of a Python str (lone surrogates kept as their bytes);
// anything but a str raises TypeError naming `what`.
std::string StrBytes(py::handle value, const char* what);
// str(value) as UTF-8 bytes.
std::string TextOf(py::handle value);
// Paths, file names and command lines as the file system gives them: bytes
// that are not UTF-8 are lone surrogates on the Python side (os.fsdecode)
// and the same bytes again on ours (os.fsencode), never an error.
py::str FsText(std::string_view bytes);
std::string FsBytes(py::handle text);  // str(text), encoded
py::set PortsToSet(const std::set<int>& ports);
// A Python iterable of port numbers as a PortSet; raises for a non-integer.
run::PortSet PortsFromPython(py::handle ports);
// The IDE server's own port: QUILLON_PORT as it is now (an optional sign and
// digits, blanks around), 12345 when unset. A value that is no integer must
// not cost the user the run routes, so it counts as unset too; `announce`
// says so on standard output.
long long IdePortFromEnvironment(bool announce);

}  // namespace quillon::run_bind

#endif  // QUILLON_BINDINGS_RUN_RUN_INTERNAL_H_

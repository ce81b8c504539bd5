// POST /api/server/restart: replace this server process by a new one.
//
// Safety contract: this process is only scheduled to end once the new one
// is known to run (the script exists, the interpreter was executed and the
// child is still alive after `_RESTART_SETTLE` seconds); every failure
// answers 500 and leaves this server running. The new server is started
// from an argument vector (interpreter and script, nothing from the
// request) in a session of its own and gets none of our descriptors but
// its standard streams. One restart at a time: a second request while one
// is under way is refused instead of starting a second server. Before this
// process ends, every child it started (the core's process groups and the
// user's programs) is ended, TERM then KILL, so nothing is left orphaned;
// the new server is not among them. The exit thread touches Python only
// through the gate, to stop the user's programs with the host's own call.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "bindings/common/child_cleanup.h"
#include "bindings/common/daemon_thread.h"
#include "bindings/common/flask_glue.h"
#include "bindings/common/python_gate.h"
#include "bindings/common/request.h"
#include "bindings/common/timers.h"
#include "bindings/host_console/console_module.h"
#include "core/base/file_io.h"
#include "core/console/restart.h"

namespace quillon::console_bind {
namespace {

std::atomic<bool> g_restart_under_way{false};

constexpr char kNotice[] = "[SERVER] Restart requested, spawning new process...";

// Every way a restart fails is a failure of ours (500), whatever the
// underlying code: the request itself was sound.
py::object Failure(py::handle module, const std::string& message) {
  py::dict members;
  members["ok"] = false;
  return glue::StatusReply(module, Status::Error(message), members);
}

// The child's environment: ours with the three server variables set. An
// entry that is not text (or holds a NUL) makes the start fail.
//
// The workspace handed on is the configured one when it is an absolute
// path, else this server's own WORKSPACE: a hand-edited null (or any value
// that is not a path) means "not configured", and the new server refuses a
// QUILLON_WORKSPACE that is not absolute. A configured workspace still
// takes precedence in the new server, which reads the same configuration.
bool BuildEnvironment(py::handle module, std::vector<std::string>* env, std::string* error) {
  const glue::HostConfig config = ReadConfig(module, Utils().attr("load_config"));
  py::dict vars = py::dict(py::module_::import("os").attr("environ"));
  const std::optional<std::string> configured = glue::ConfigText(config.stored_workspace);
  vars["QUILLON_WORKSPACE"] = configured && configured->front() == '/'
                                  ? py::object(config.stored_workspace)
                                  : py::object(module.attr("WORKSPACE"));
  vars["QUILLON_PORT"] = py::str(module.attr("PORT"));
  vars["QUILLON_HOST"] = module.attr("HOST");
  for (auto item : vars) {
    std::optional<std::string> name = glue::Utf8(item.first);
    std::optional<std::string> value = glue::Utf8(item.second);
    if (!name || !value || name->empty() || name->find('=') != std::string::npos ||
        name->find('\0') != std::string::npos || value->find('\0') != std::string::npos) {
      *error = "environment variable " + py::repr(item.first).cast<std::string>() +
               " must be text without NUL bytes";
      return false;
    }
    env->push_back(*name + "=" + *value);
  }
  return true;
}

// Ends the whole process `delay` seconds from now, once every child it
// started has been ended (`grace` between TERM and KILL): no exit handlers,
// no flushing, like a process killed from outside, so nothing can hang it.
// A server that begins to exit meanwhile ends its children itself.
bool ScheduleExit(double delay, std::chrono::milliseconds grace) {
  try {
    glue::StartDaemonThread("server-restart-exit", [delay, grace] {
      if (glue::PythonGate::WaitClosed(std::chrono::duration<double>(delay))) return;
      glue::EndServerChildren(grace);
      _exit(0);
    });
    return true;
  } catch (const std::exception&) {  // no thread could start
    return false;
  }
}

}  // namespace

py::object ServerRestart(py::handle module) {
  const std::string script = JoinHostPath(module.attr("SERVER_DIR"), "quillon_server.py");
  const std::string config_dir = py::str(module.attr("CONFIG_DIR")).cast<std::string>();
  const std::string log_path = JoinHostPath(module.attr("CONFIG_DIR"), "server.log");

  if (!IsRegularFile(script)) return Failure(module, "Server script not found: " + script);
  bool expected = false;
  if (!g_restart_under_way.compare_exchange_strong(expected, true)) {
    return Failure(module, "A restart is already under way");
  }
  // From here on every way out that does not end the process clears the flag.
  struct Release {
    bool keep = false;
    ~Release() {
      if (!keep) g_restart_under_way = false;
    }
  } release;

  const long long pid = static_cast<long long>(getpid());
  Status marked = glue::WithoutGil([&] {
    return console::WriteRestartMarker(config_dir, pid, std::chrono::system_clock::now());
  });
  if (!marked.ok()) return glue::StatusReply(module, Status::Error(marked.message()));
  module.attr("log_write")(kNotice);

  console::ServerLaunch launch;
  std::string env_error;
  if (!BuildEnvironment(module, &launch.env, &env_error)) return Failure(module, env_error);
  std::optional<std::string> interpreter =
      glue::Utf8(py::module_::import("sys").attr("executable"));
  if (!interpreter || interpreter->empty())
    return Failure(module, "the interpreter's path is unknown");
  launch.interpreter = *interpreter;
  launch.script = script;
  launch.log_path = log_path;

  const auto settle = glue::TimerMillis(glue::TimerSeconds(module, "_RESTART_SETTLE", 0.5));
  const double exit_delay = glue::TimerSeconds(module, "_RESTART_EXIT_DELAY", 0.5);
  const auto child_grace =
      glue::TimerMillis(glue::TimerSeconds(module, "_RESTART_CHILD_GRACE", 1.0));
  Result<int> started = glue::WithoutGil([&] {
    console::PosixLauncher launcher;
    return console::LaunchReplacement(launch, launcher, settle);
  });
  if (!started.ok()) return Failure(module, started.status().message());

  py::dict reply;
  reply["ok"] = true;
  reply["message"] = "Server restarting...";
  py::object answer = glue::Reply(module, reply);
  if (!ScheduleExit(exit_delay, child_grace))
    return Failure(module, "cannot schedule the end of this process");
  release.keep = true;
  return answer;
}

}  // namespace quillon::console_bind

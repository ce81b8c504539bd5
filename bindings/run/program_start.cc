// How the host starts the Run panel's programs, lists what an ended one
// left in its session and reaps it: the core's spawner makes each one (no
// Python runs between its fork and its exec, and it gets the parent-death
// signal from the one long-lived spawner thread); the host waits for the
// end itself (os.waitid, leaving it unreaped), so the session is listed
// while the ended leader's number still names it alone.
//
// Safety contract: the command line runs from an argument vector the host
// gives (its shell), in a session and process group of its own, stdin
// from /dev/null, no descriptor of ours but the two output pipes. Every
// start runs with the GIL released; every child is reaped through the
// registry of child groups, exactly once, by the host's waiter.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <errno.h>
#include <signal.h>

#include "bindings/common/request.h"
#include "bindings/run/run_internal.h"
#include "core/proc/spawn.h"

namespace quillon::run_bind {
namespace {

[[noreturn]] void RaiseErrno(int error, const std::string& path) {
  errno = error;
  if (path.empty()) {
    PyErr_SetFromErrno(PyExc_OSError);
  } else {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  }
  throw py::error_already_set();
}

// (pid, stdout read end, stderr read end) of a program started from
// `argv` (bytes or str each, as the file system encodes them) in `cwd`
// (None: ours). A failure to start raises OSError, as subprocess does.
py::tuple StartProgram(const py::list& argv_in, const py::object& cwd_in) {
  std::vector<std::string> argv;
  for (py::handle item : argv_in) {
    std::string arg =
        PyBytes_Check(item.ptr()) ? std::string(py::bytes(item.cast<py::bytes>())) : FsBytes(item);
    if (proc::HasNul(arg)) throw py::value_error("embedded null byte");
    argv.push_back(std::move(arg));
  }
  if (argv.empty()) throw py::value_error("an empty command");
  const std::string cwd = cwd_in.is_none() ? std::string() : FsBytes(cwd_in);
  if (proc::HasNul(cwd)) throw py::value_error("embedded null byte");
  proc::Pipe out, err;
  int error = 0;
  proc::SpawnResult spawned;
  glue::WithoutGil([&] {
    if (!out.Open() || !err.Open()) {
      error = errno;
      return;
    }
    proc::SpawnRequest request;
    request.program = argv[0];
    request.argv = &argv;
    request.cwd = cwd;
    request.stdin_fd = proc::kNullInput;
    request.stdout_fd = out.write_end.get();
    request.stderr_fd = err.write_end.get();
    // Started under nohup, the server's programs ignore SIGHUP as it does.
    request.keep_ignored = {SIGHUP};
    spawned = proc::Spawn(request);
  });
  if (error != 0) RaiseErrno(error, "");
  if (spawned.error != 0) {
    // A folder that is not there is the likely cause of a failed chdir;
    // subprocess names it the same way.
    RaiseErrno(spawned.error, spawned.error == ENOENT && !cwd.empty() ? cwd : argv[0]);
  }
  return py::make_tuple(spawned.pid, out.read_end.Release(), err.read_end.Release());
}

// The live members of session `sid` as (pid, start time) pairs, or None
// when /proc cannot be listed. The host's waiter asks while the ended
// leader is still unreaped. With the GIL held: one listing of /proc, and
// the waiter may be the last thread left while the server exits (a thread
// coming back through the gate then would stop for good).
py::object SessionMembers(int sid) {
  const std::optional<std::vector<proc::ProcessStart>> members = proc::LiveSessionMembers(sid);
  if (!members) return py::none();
  py::list pairs;
  for (const proc::ProcessStart& member : *members) {
    pairs.append(py::make_tuple(member.pid, member.start));
  }
  return pairs;
}

// Reaps program `pid`, which has ended (the host waited for that), through
// the registry of child groups; its code, or None when it is not ours to
// reap or has not ended.
py::object ReapProgram(int pid) {
  int status = 0;
  if (proc::TryReap(pid, &status) != proc::ReapState::kReaped) return py::none();
  return py::int_(proc::StatusToCode(status));
}

}  // namespace

void DefineProgramStart(py::module_& module) {
  module.def("_start_program", &StartProgram, py::arg("argv"), py::arg("cwd") = py::none());
  module.def("_session_members", &SessionMembers, py::arg("sid"));
  module.def("_reap_program", &ReapProgram, py::arg("pid"));
}

}  // namespace quillon::run_bind

// How the host starts the Run panel's programs and ends them: each runs
// under a keeper of its own (core/proc/program_tree.h), a child subreaper
// whose descendants are the program's processes, whatever session or group
// they move to. The keeper program is embedded in this module and runs
// from a sealed in-memory file; the core's spawner makes it (no Python
// runs between its fork and its exec, and it gets the parent-death signal
// from the one long-lived spawner thread). The host reads the keeper's
// reports itself (the program's exit code, then the keeper's end) and
// reaps the keeper through here.
//
// Safety contract: the command line runs from an argument vector the host
// gives (its shell), in a session and process group of its own, stdin
// from /dev/null, no descriptor of ours but the two output pipes (the
// keeper also holds its report pipe). Every start and stop runs with the
// GIL released; every root is reaped through the core's registry of
// program roots, exactly once, by the host's waiter; a stop signals only
// what the core proves is the program's.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "bindings/common/request.h"
#include "bindings/run/run_internal.h"
#include "core/proc/program_roots.h"
#include "core/proc/spawn.h"

namespace quillon::run_bind {

// The keeper program's bytes, embedded by the build (scripts/embed_file.py).
extern const unsigned char kKeeperImage[];
extern const size_t kKeeperImageSize;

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

// The keeper program as a sealed in-memory file, made once; -1 where none
// can be had (programs then start without a keeper).
int KeeperImage() {
  static std::once_flag once;
  static int image = -1;
  std::call_once(once, [] {
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
    int fd = memfd_create("quillon-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (fd < 0 && errno == EINVAL) {  // a kernel before the flag
      fd = memfd_create("quillon-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    }
    if (fd < 0) return;
    size_t done = 0;
    while (done < kKeeperImageSize) {
      const ssize_t n = write(fd, kKeeperImage + done, kKeeperImageSize - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Sealed: nobody can change what every program's keeper runs.
    if (done != kKeeperImageSize ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
      close(fd);
      return;
    }
    image = fd;
  });
  return image;
}

// (pid, stdout read end, stderr read end, root, reports read end or None)
// of a program started from `argv` (bytes or str each, as the file system
// encodes them) in `cwd` (None: ours). The root is its keeper, or the
// program itself where no keeper can run (no reports then). A failure to
// start raises OSError, as subprocess does.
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
  proc::ProgramStart started;
  glue::WithoutGil([&] {
    if (!out.Open() || !err.Open()) {
      error = errno;
      return;
    }
    proc::ProgramRequest request;
    request.argv = &argv;
    request.cwd = cwd;
    request.stdout_fd = out.write_end.get();
    request.stderr_fd = err.write_end.get();
    // Started under nohup, the server's programs ignore SIGHUP as it does.
    request.keep_ignored = {SIGHUP};
    request.keeper_image = argv[0].find('/') == 0 ? KeeperImage() : -1;
    started = proc::ProgramRoots::Process().Start(request);
  });
  if (error != 0) RaiseErrno(error, "");
  if (started.error != 0) {
    // A folder that is not there is the likely cause of a failed chdir;
    // subprocess names it the same way.
    RaiseErrno(started.error, started.error == ENOENT && !cwd.empty() ? cwd : argv[0]);
  }
  py::object reports = started.kept ? py::object(py::int_(started.reports)) : py::none();
  return py::make_tuple(started.pid, out.read_end.Release(), err.read_end.Release(), started.root,
                        reports);
}

// Reaps root `root` (a keeper, or a program that runs without one), which
// has ended (the host waited for that); its code, or None when it is not
// ours to reap or has not ended.
py::object ReapProgram(int root) {
  int status = 0;
  bool reaped = false;
  // The roots' lock is held through a Stop's walk of a whole program tree:
  // waited for without the GIL, so the server's other threads go on.
  glue::WithoutGil([&] { reaped = proc::ProgramRoots::Process().TryReap(root, &status); });
  if (!reaped) return py::none();
  return py::int_(proc::StatusToCode(status));
}

// Milliseconds of a time in seconds, within 0 and a day.
std::chrono::milliseconds Millis(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 86400.0) * 1000));
}

// Ends every process of the programs of `roots` at once (ProgramRoots::End).
void EndPrograms(const std::vector<int>& roots, double grace, double look, double kill_wait) {
  const std::vector<pid_t> pids(roots.begin(), roots.end());
  glue::WithoutGil([&] {
    proc::ProgramRoots::Process().End(pids, Millis(grace), Millis(look), Millis(kill_wait));
  });
}

}  // namespace

void DefineProgramStart(py::module_& module) {
  module.def("_start_program", &StartProgram, py::arg("argv"), py::arg("cwd") = py::none());
  module.def("_reap_program", &ReapProgram, py::arg("root"));
  module.def("_end_programs", &EndPrograms, py::arg("roots"), py::arg("grace"), py::arg("look"),
             py::arg("kill_wait"));
}

}  // namespace quillon::run_bind

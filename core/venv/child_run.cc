#include "core/venv/child_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/proc/spawn.h"

namespace quillon::venv {
namespace {

using Clock = std::chrono::steady_clock;
using proc::Fd;

// Reads both pipes until both close, the child is reaped (when `until_exit`)
// or `deadline` passes.
// `exit_fd` is a pidfd of the child (readable once it exits), or -1.
void Pump(pid_t pid, int exit_fd, Fd* out, Fd* err, proc::ProcessOutcome* outcome,
          Clock::time_point deadline, bool* reaped, int* status, bool until_exit) {
  for (;;) {
    if (!*reaped) *reaped = proc::TryReap(pid, status) == proc::ReapState::kReaped;
    if (until_exit && *reaped) return;
    if (!out->valid() && !err->valid() && *reaped) return;
    const int left = proc::MillisUntil(deadline);
    if (left == 0) return;
    pollfd fds[3];
    int count = 0;
    if (out->valid()) fds[count++] = {out->get(), POLLIN, 0};
    if (err->valid()) fds[count++] = {err->get(), POLLIN, 0};
    const bool watch_exit = !*reaped && exit_fd >= 0;
    if (watch_exit) fds[count++] = {exit_fd, POLLIN, 0};
    // Without a pidfd the child's exit is noticed by polling in short steps.
    const int wait_ms = (*reaped || watch_exit) ? left : std::min(left, 20);
    if (count == 0) {
      usleep(static_cast<useconds_t>(wait_ms) * 1000);
      continue;
    }
    const int n = poll(fds, count, wait_ms);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (out->valid()) proc::ReadAvailable(out, &outcome->out);
    if (err->valid()) proc::ReadAvailable(err, &outcome->err);
  }
}

}  // namespace

proc::ProcessOutcome RunChild(const proc::ProcessSpec& spec, ChildGraces graces) {
  proc::ProcessOutcome outcome;
  if (spec.argv.empty() || std::any_of(spec.argv.begin(), spec.argv.end(), proc::HasNul) ||
      proc::HasNul(spec.cwd) || std::any_of(spec.env.begin(), spec.env.end(), proc::HasNul)) {
    outcome.error = spec.argv.empty() ? "empty command" : "embedded NUL byte in the command";
    outcome.spawn_errno = EINVAL;
    return outcome;
  }
  proc::Pipe out_pipe, err_pipe;
  if (!out_pipe.Open() || !err_pipe.Open()) {
    outcome.spawn_errno = errno;
    outcome.error = std::string("cannot create pipes: ") + strerror(errno);
    return outcome;
  }
  Fd& out_r = out_pipe.read_end;
  Fd& err_r = err_pipe.read_end;
  proc::SpawnRequest request;
  request.program = spec.argv[0];
  request.search_path = true;
  request.argv = &spec.argv;
  request.env = spec.env.empty() ? nullptr : &spec.env;
  request.cwd = spec.cwd;
  request.stdin_fd = proc::kNullInput;
  request.stdout_fd = out_pipe.write_end.get();
  request.stderr_fd = err_pipe.write_end.get();
  const proc::SpawnResult spawned = proc::Spawn(request);
  out_pipe.write_end.Reset();
  err_pipe.write_end.Reset();
  // A failed preparation step reads as an invalid spawn, as posix_spawn
  // would report it.
  const int rc = spawned.setup_failed ? EINVAL : spawned.error;
  if (rc != 0) {
    outcome.spawn_errno = rc;
    outcome.error = spec.argv[0] + ": " + strerror(rc);
    return outcome;
  }
  const pid_t pid = spawned.pid;
  fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

  const auto deadline = Clock::now() + spec.timeout;
  Fd exit_fd;
  exit_fd.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  int status = 0;
  bool reaped = false;
  Pump(pid, exit_fd.get(), &out_r, &err_r, &outcome, deadline, &reaped, &status, /*until_exit=*/true);
  if (reaped) {
    // The tool is done; what it left behind gets a short grace to finish
    // writing, then its group is ended so the pipes close.
    Pump(pid, -1, &out_r, &err_r, &outcome, std::min(deadline, Clock::now() + graces.after_exit),
         &reaped, &status, false);
    if (out_r.valid() || err_r.valid()) kill(-pid, SIGKILL);
    outcome.kind = proc::ProcessOutcome::Kind::kExited;
    outcome.code = proc::StatusToCode(status);
    return outcome;
  }
  // The time limit passed with the tool still running.
  kill(-pid, SIGTERM);
  Pump(pid, exit_fd.get(), &out_r, &err_r, &outcome, Clock::now() + graces.term_to_kill, &reaped, &status, true);
  kill(-pid, SIGKILL);
  if (!reaped) proc::WaitReap(pid, &status);
  outcome.kind = proc::ProcessOutcome::Kind::kTimedOut;
  outcome.code = -1;
  outcome.out.clear();
  outcome.err.clear();
  return outcome;
}

}  // namespace quillon::venv

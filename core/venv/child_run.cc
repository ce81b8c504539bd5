#include "core/venv/child_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern char** environ;

namespace quillon::venv {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool OpenPipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
  return true;
}

std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads what is there; closes the end at end of stream or on error.
void Drain(Fd* fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd->get(), buf, sizeof buf);
    if (n > 0) {
      sink->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd->Reset();
    return;
  }
}

int Code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

bool TryReap(pid_t pid, int* status) {
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

int MillisUntil(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// Reads both pipes until both close, the child is reaped (when `until_exit`)
// or `deadline` passes.
// `exit_fd` is a pidfd of the child (readable once it exits), or -1.
void Pump(pid_t pid, int exit_fd, Fd* out, Fd* err, proc::ProcessOutcome* outcome,
          Clock::time_point deadline, bool* reaped, int* status, bool until_exit) {
  for (;;) {
    if (!*reaped) *reaped = TryReap(pid, status);
    if (until_exit && *reaped) return;
    if (!out->valid() && !err->valid() && *reaped) return;
    const int left = MillisUntil(deadline);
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
    if (out->valid()) Drain(out, &outcome->out);
    if (err->valid()) Drain(err, &outcome->err);
  }
}

void WaitGone(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

proc::ProcessOutcome RunChild(const proc::ProcessSpec& spec, ChildGraces graces) {
  proc::ProcessOutcome outcome;
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (spec.argv.empty() || std::any_of(spec.argv.begin(), spec.argv.end(), has_nul) ||
      has_nul(spec.cwd) || std::any_of(spec.env.begin(), spec.env.end(), has_nul)) {
    outcome.error = spec.argv.empty() ? "empty command" : "embedded NUL byte in the command";
    outcome.spawn_errno = EINVAL;
    return outcome;
  }
  Fd out_r, out_w, err_r, err_w;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (!OpenPipe(&out_r, &out_w) || !OpenPipe(&err_r, &err_w)) {
    outcome.spawn_errno = errno;
    outcome.error = std::string("cannot create pipes: ") + strerror(errno);
    return outcome;
  }
  if (posix_spawnattr_init(&attr) != 0) {
    outcome.spawn_errno = errno;
    outcome.error = "cannot prepare child process";
    return outcome;
  }
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    outcome.spawn_errno = errno;
    outcome.error = "cannot prepare child process";
    return outcome;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  bool good = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETSID) == 0 &&
              posix_spawnattr_setsigmask(&attr, &none) == 0 &&
              posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
              posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  good = good && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#endif
  if (good && !spec.cwd.empty()) {
    good = posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str()) == 0;
  }
  pid_t pid = -1;
  int rc = EINVAL;
  if (good) {
    std::vector<char*> argv = CStrings(spec.argv);
    std::vector<char*> envp = CStrings(spec.env);
    rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(),
                      spec.env.empty() ? environ : envp.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  out_w.Reset();
  err_w.Reset();
  if (rc != 0) {
    outcome.spawn_errno = rc;
    outcome.error = spec.argv[0] + ": " + strerror(rc);
    return outcome;
  }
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
    outcome.code = Code(status);
    return outcome;
  }
  // The time limit passed with the tool still running.
  kill(-pid, SIGTERM);
  Pump(pid, exit_fd.get(), &out_r, &err_r, &outcome, Clock::now() + graces.term_to_kill, &reaped, &status, true);
  kill(-pid, SIGKILL);
  if (!reaped) WaitGone(pid, &status);
  outcome.kind = proc::ProcessOutcome::Kind::kTimedOut;
  outcome.code = -1;
  outcome.out.clear();
  outcome.err.clear();
  return outcome;
}

}  // namespace quillon::venv

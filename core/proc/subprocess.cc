#include "core/proc/subprocess.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

#include "core/base/file_io.h"
#include "core/base/strings.h"

namespace quillon::proc {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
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

struct Pipe {
  Fd read_end;
  Fd write_end;
  bool Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
    return true;
  }
};

std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    ok_ = posix_spawn_file_actions_init(&actions_) == 0 && ok_;
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool Prepare(const ProcessSpec& spec, int out_fd, int err_fd) {
    if (!ok_) return false;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
    bool good = posix_spawnattr_setflags(&attr_, flags) == 0 &&
                posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
                posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
                posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                posix_spawn_file_actions_adddup2(&actions_, out_fd, 1) == 0 &&
                posix_spawn_file_actions_adddup2(&actions_, err_fd, 2) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    good = good && posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
#endif
    if (good && !spec.cwd.empty()) {
      good = posix_spawn_file_actions_addchdir_np(&actions_, spec.cwd.c_str()) == 0;
    }
    return good;
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// Reads what is available on `fd`; returns false at end of stream or error.
bool Drain(Fd* fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd->get(), buf, sizeof buf);
    if (n > 0) {
      sink->append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    fd->Reset();
    return false;
  }
}

int StatusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Waits for the child without blocking past the deadline. Returns true with
// its status once reaped.
bool TryReap(pid_t pid, int* status) {
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// True while a process of group `pgid` is alive. A member that has ended
// but is not yet reaped (an orphan waits for init to reap it, which may take
// long in a container) is not alive: it holds nothing and cannot be ended.
bool GroupHasLiveMember(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return false;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return true;  // no /proc: the signal test is all we have
  bool alive = false;
  while (!alive) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    if (!text::AllAsciiDigits(entry->d_name)) continue;
    const Result<std::string> stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    if (!stat.ok()) continue;
    // After the command's closing parenthesis: state, parent, group.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    const std::vector<std::string_view> fields =
        text::SplitOn(std::string_view(*stat).substr(close + 2), ' ');
    if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X") continue;
    alive = text::ParseInt(fields[2]) == pgid;
  }
  closedir(proc);
  return alive;
}

// Ends the child's process group: SIGTERM, then SIGKILL to whatever of it
// is left once `grace` has passed; the child is reaped either way (its
// status goes to *status unless it was reaped before).
void EndGroupAndReap(pid_t pid, bool reaped, int* status, std::chrono::milliseconds grace) {
  kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  for (;;) {
    if (!reaped) reaped = TryReap(pid, status);
    // A group with its leader reaped and no live member left is done.
    if (reaped && !GroupHasLiveMember(pid)) return;
    if (Clock::now() >= deadline) break;
    usleep(10 * 1000);
  }
  if (GroupHasLiveMember(pid)) kill(-pid, SIGKILL);
  if (reaped) return;
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
      return o.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

ProcessOutcome RunProcess(const ProcessSpec& spec) {
  ProcessOutcome outcome;
  if (spec.argv.empty()) {
    outcome.error = "empty command";
    outcome.spawn_errno = EINVAL;
    return outcome;
  }
  // A NUL would silently cut an argument, the folder or a variable short.
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (std::any_of(spec.argv.begin(), spec.argv.end(), has_nul) || has_nul(spec.cwd) ||
      std::any_of(spec.env.begin(), spec.env.end(), has_nul)) {
    outcome.error = "embedded NUL byte in the command, its folder or its environment";
    outcome.spawn_errno = EINVAL;
    return outcome;
  }
  Pipe out_pipe, err_pipe;
  SpawnSetup setup;
  if (!out_pipe.Open() || !err_pipe.Open() ||
      !setup.Prepare(spec, out_pipe.write_end.get(), err_pipe.write_end.get())) {
    outcome.spawn_errno = errno;
    outcome.error = std::string("cannot prepare child process: ") + strerror(errno);
    return outcome;
  }
  const auto deadline = Clock::now() + spec.timeout;
  std::vector<char*> argv = CStrings(spec.argv);
  std::vector<char*> envp = CStrings(spec.env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(),
                              spec.env.empty() ? environ : envp.data());
  out_pipe.write_end.Reset();
  err_pipe.write_end.Reset();
  if (rc != 0) {
    outcome.spawn_errno = rc;
    outcome.error = spec.argv[0] + ": " + strerror(rc);
    return outcome;
  }
  fcntl(out_pipe.read_end.get(), F_SETFL, O_NONBLOCK);
  fcntl(err_pipe.read_end.get(), F_SETFL, O_NONBLOCK);
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  int status = 0;
  bool reaped = false;
  for (;;) {
    if (!reaped && !pidfd.valid()) reaped = TryReap(pid, &status);
    if (reaped && !out_pipe.read_end.valid() && !err_pipe.read_end.valid()) break;
    const int left = MillisLeft(deadline);
    if (left == 0) break;
    pollfd fds[3];
    int count = 0;
    for (Fd* fd : {&out_pipe.read_end, &err_pipe.read_end}) {
      if (fd->valid()) fds[count++] = {fd->get(), POLLIN, 0};
    }
    const bool watch_exit = !reaped && pidfd.valid();
    if (watch_exit) fds[count++] = {pidfd.get(), POLLIN, 0};
    // Without a pidfd, poll in short steps so the child's exit is noticed.
    const int wait_ms = (!reaped && !pidfd.valid()) ? std::min(left, 10) : left;
    const int n = count ? poll(fds, count, wait_ms) : (usleep(wait_ms * 1000), 0);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (out_pipe.read_end.valid()) Drain(&out_pipe.read_end, &outcome.out);
    if (err_pipe.read_end.valid()) Drain(&err_pipe.read_end, &outcome.err);
    if (watch_exit && (fds[count - 1].revents & (POLLIN | POLLHUP))) {
      reaped = TryReap(pid, &status);
      if (reaped) pidfd.Reset();
    }
  }
  if (reaped && !out_pipe.read_end.valid() && !err_pipe.read_end.valid()) {
    outcome.kind = ProcessOutcome::Kind::kExited;
    outcome.code = StatusToCode(status);
    return outcome;
  }
  // The limit passed: the child, or something it left in its group, is still
  // running or still holds our pipes.
  const bool exited_in_time = reaped;
  int late_status = 0;
  EndGroupAndReap(pid, reaped, exited_in_time ? &late_status : &status, spec.kill_grace);
  if (exited_in_time) {
    outcome.kind = ProcessOutcome::Kind::kExited;
    outcome.code = StatusToCode(status);
    return outcome;
  }
  outcome.kind = ProcessOutcome::Kind::kTimedOut;
  outcome.code = -1;
  outcome.out.clear();
  outcome.err.clear();
  return outcome;
}

}  // namespace quillon::proc

#include "core/proc/spawn.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/base/file_io.h"
#include "core/base/strings.h"
#include "core/proc/child_groups.h"

extern char** environ;

namespace quillon::proc {
namespace {

using Clock = std::chrono::steady_clock;

// Every signal but those of `keep` that this process ignores: the ones the
// child gets the default action for.
sigset_t DefaultedSignals(const std::vector<int>& keep) {
  sigset_t defaulted;
  sigfillset(&defaulted);
  for (const int sig : keep) {
    struct sigaction now = {};
    if (sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
        now.sa_handler == SIG_IGN) {
      sigdelset(&defaulted, sig);
    }
  }
  return defaulted;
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

  // Returns 0 or the error number of the step that failed.
  int Prepare(const SpawnRequest& request) {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigemptyset(&none);
    const sigset_t defaulted = DefaultedSignals(request.keep_ignored);
    int rc = posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr_, &defaulted);
    if (!rc) {
      if (request.stdin_fd >= 0) {
        rc = posix_spawn_file_actions_adddup2(&actions_, request.stdin_fd, 0);
      } else if (request.stdin_fd == kNullInput || fcntl(0, F_GETFD) < 0) {
        // With no input of ours the child must not find its first file on
        // descriptor 0.
        rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
      }
    }
    if (!rc) rc = posix_spawn_file_actions_adddup2(&actions_, request.stdout_fd, 1);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&actions_, request.stderr_fd, 2);
    if (!rc && request.fd3 >= 0) rc = posix_spawn_file_actions_adddup2(&actions_, request.fd3, 3);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, request.fd3 >= 0 ? 4 : 3);
#endif
    if (!rc && !request.cwd.empty()) {
      rc = posix_spawn_file_actions_addchdir_np(&actions_, request.cwd.c_str());
    }
    return rc;
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

#if defined(__linux__)

// Linux: a child that must not outlive this server asks the kernel for
// SIGKILL when its parent dies (PR_SET_PDEATHSIG), so a server killed
// outright (SIGKILL, the OOM killer) leaves no git, kernel or probe behind.
// The kernel sends it when the *thread* that made the child ends, not the
// process, and request threads come and go: a child that may outlive the
// thread asking for it is made by one thread that lives as long as the
// process (the spawner below); a run the caller waits out is made on the
// caller's thread, with no hand-over.

// Everything the child needs, prepared by the parent: the child shares the
// parent's memory until it executes (CLONE_VM | CLONE_VFORK) and so
// allocates nothing, takes no lock and only makes system calls.
struct ChildPlan {
  const SpawnRequest* request = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The paths to try, in order: the program itself, or each PATH entry
  // joined with it.
  std::vector<std::string> paths;
  pid_t parent = 0;
  sigset_t parent_mask;
  sigset_t defaulted;  // the signals set to their default action
  int error = 0;       // written by the child when a step fails
};

// The child's steps run on a stack the sanitizers do not know, before the
// program replaces them: left out of their instrumentation.
#define QUILLON_CHILD_SIDE __attribute__((no_sanitize("address", "undefined")))

// Closes every descriptor from `first` on (all ours are close-on-exec
// already: this is the second line).
QUILLON_CHILD_SIDE void CloseFrom(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  struct rlimit limit;
  rlim_t last = 4096;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    last = std::min<rlim_t>(limit.rlim_cur, 65536);
  }
  for (int fd = first; fd < static_cast<int>(last); ++fd) close(fd);
}

// dup2 that also clears close-on-exec when `from` is `to` already.
QUILLON_CHILD_SIDE int MoveTo(int from, int to) {
  if (from == to) return fcntl(to, F_SETFD, 0);
  return dup2(from, to) < 0 ? -1 : 0;
}

[[noreturn]] QUILLON_CHILD_SIDE void ChildFails(ChildPlan* plan, int error) {
  plan->error = error;
  _exit(127);
}

QUILLON_CHILD_SIDE int ChildMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  const SpawnRequest& request = *plan->request;
  // The file to run, kept clear of the descriptors moved into place below.
  const int exec_fd = request.exec_fd >= 0 ? fcntl(request.exec_fd, F_DUPFD_CLOEXEC, 10) : -1;
  if (request.exec_fd >= 0 && exec_fd < 0) ChildFails(plan, errno);
  // Default dispositions but for what plan->defaulted leaves ignored (the
  // parent blocked every signal around the clone,
  // so none of its handlers can run here meanwhile).
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP && sigismember(&plan->defaulted, sig) == 1) {
      sigaction(sig, &dfl, nullptr);
    }
  }
  if (setsid() < 0) ChildFails(plan, errno);
  if (request.data_limit != 0) {
    // Before the program runs, so nothing of it is ever past the limit; by
    // the system call itself (a sanitizer's wrapper of getrlimit would run
    // here, on a stack it does not know). Soft and hard alike, so nothing
    // git starts can raise it; never above the limit we run under (the
    // soft one, which the server's other children inherit as it is).
    struct rlimit64 limit;
    if (syscall(SYS_prlimit64, 0, RLIMIT_DATA, nullptr, &limit) != 0) ChildFails(plan, errno);
    const unsigned long long wanted = request.data_limit;
    if (limit.rlim_cur == RLIM64_INFINITY || wanted < limit.rlim_cur) limit.rlim_cur = wanted;
    limit.rlim_max = limit.rlim_cur;
    if (syscall(SYS_prlimit64, 0, RLIMIT_DATA, &limit, nullptr) != 0) ChildFails(plan, errno);
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFails(plan, errno);
  // The parent may have died before the request took effect.
  if (getppid() != plan->parent) _exit(127);
  if (request.stdin_fd >= 0) {
    if (MoveTo(request.stdin_fd, 0) != 0) ChildFails(plan, errno);
  } else if (request.stdin_fd == kNullInput || fcntl(0, F_GETFD) < 0) {
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0) ChildFails(plan, errno);
    if (null != 0) {
      if (dup2(null, 0) < 0) ChildFails(plan, errno);
      close(null);
    }
  }
  if (MoveTo(request.stdout_fd, 1) != 0) ChildFails(plan, errno);
  if (MoveTo(request.stderr_fd, 2) != 0) ChildFails(plan, errno);
  if (request.fd3 >= 0 && MoveTo(request.fd3, 3) != 0) ChildFails(plan, errno);
  const int first_free = request.fd3 >= 0 ? 4 : 3;
  if (exec_fd >= 0) {
    if (dup3(exec_fd, first_free, O_CLOEXEC) < 0) ChildFails(plan, errno);
    CloseFrom(first_free + 1);
  } else {
    CloseFrom(first_free);
  }
  if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0) ChildFails(plan, errno);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (exec_fd >= 0) {
    // Close-on-exec is fine for a binary: it is read before the descriptors close.
    syscall(SYS_execveat, first_free, "", plan->argv, plan->envp, AT_EMPTY_PATH);
    ChildFails(plan, errno);
  }
  // As execvp looks a name up: a file found but not executable is
  // remembered while the search goes on; other failures end it.
  int error = ENOENT;
  bool denied = false;
  for (const std::string& path : plan->paths) {
    execve(path.c_str(), plan->argv, plan->envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ELOOP &&
               error != ENAMETOOLONG) {
      break;
    }
  }
  ChildFails(plan, denied && error != ENOEXEC ? EACCES : error);
}

// The paths `request.program` is tried at, as posix_spawnp looks it up
// (this process's PATH, "/bin:/usr/bin" without one, an empty entry the
// current folder).
std::vector<std::string> ProgramPaths(const SpawnRequest& request) {
  if (!request.search_path || request.program.find('/') != std::string::npos) {
    return {request.program};
  }
  const char* env_path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  const std::string path = env_path != nullptr ? env_path : "/bin:/usr/bin";
  std::vector<std::string> paths;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    paths.push_back((dir.empty() ? std::string(".") : dir) + "/" + request.program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return paths;
}

constexpr size_t kChildStackBytes = 256 * 1024;

// Makes the child on the calling thread; 0 or an error number.
int CloneChild(ChildPlan* plan, pid_t* pid) {
  void* stack = mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &plan->parent_mask);
  plan->parent = getpid();
  plan->error = 0;
  // The stack grows down on every platform this builds for.
  const pid_t child = clone(&ChildMain, static_cast<char*>(stack) + kChildStackBytes,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, plan);
  const int clone_error = child < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &plan->parent_mask, nullptr);
  munmap(stack, kChildStackBytes);
  if (child < 0) return clone_error;
  if (plan->error != 0) {
    // It never ran the program: reaped here, as posix_spawn does.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return plan->error;
  }
  *pid = child;
  return 0;
}

// The one thread that makes the children that must die with this server.
// Requests are taken one at a time; a process made by fork() (a test's
// helper) gets a spawner of its own, as the thread does not follow a fork.
class Spawner {
 public:
  // 0 or an error number; -1 when no spawner thread could be had.
  int Run(ChildPlan* plan, pid_t* pid) {
    std::unique_lock<std::mutex> turn(turn_);
    std::unique_lock<std::mutex> lock(mu_);
    if (owner_ != getpid()) {
      if (!Start()) return -1;
    }
    plan_ = plan;
    pid_out_ = pid;
    done_ = false;
    work_.notify_one();
    finished_.wait(lock, [this] { return done_; });
    return result_;
  }

 private:
  bool Start() {
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (...) {
      return false;
    }
    owner_ = getpid();
    return true;
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return plan_ != nullptr; });
      result_ = CloneChild(plan_, pid_out_);
      plan_ = nullptr;
      done_ = true;
      finished_.notify_one();
    }
  }

  std::mutex turn_;  // one request at a time
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable finished_;
  pid_t owner_ = 0;
  ChildPlan* plan_ = nullptr;
  pid_t* pid_out_ = nullptr;
  bool done_ = false;
  int result_ = 0;
};

Spawner& TheSpawner() {
  static auto* spawner = new Spawner();  // never destroyed: its thread runs until the end
  return *spawner;
}

// Spawns with the parent-death signal; true when it was tried (the result
// is in *result), false when it could not be (no spawner thread).
bool SpawnDyingWithServer(const SpawnRequest& request, char* const* argv, char* const* envp,
                          SpawnResult* result) {
  ChildPlan plan;
  plan.request = &request;
  plan.argv = argv;
  plan.envp = envp;
  plan.paths = ProgramPaths(request);
  plan.defaulted = DefaultedSignals(request.keep_ignored);
  pid_t pid = -1;
  const int rc = request.caller_waits ? CloneChild(&plan, &pid) : TheSpawner().Run(&plan, &pid);
  if (rc < 0) return false;
  result->error = rc;
  result->pid = rc == 0 ? pid : -1;
  return true;
}

#endif  // __linux__

}  // namespace

void Fd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool Pipe::Open() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return true;
}

bool Pipe::OpenSockets() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  if (shutdown(fds[0], SHUT_WR) != 0 || shutdown(fds[1], SHUT_RD) != 0) {
    read_end.Reset();
    write_end.Reset();
    return false;
  }
  return true;
}

std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

SpawnResult Spawn(const SpawnRequest& given) {
  SpawnResult result;
  SpawnRequest request = given;
  // A descriptor that is 3 already would keep its close-on-exec flag
  // through a dup2 onto itself: it goes in as a copy.
  Fd fd3_copy;
  if (request.fd3 == 3) {
    fd3_copy.Reset(fcntl(3, F_DUPFD_CLOEXEC, 4));
    if (!fd3_copy.valid()) {
      result.error = errno;
      result.setup_failed = true;
      return result;
    }
    request.fd3 = fd3_copy.get();
  }
  SpawnSetup setup;
  if (const int rc = setup.Prepare(request); rc != 0) {
    result.error = rc;
    result.setup_failed = true;
    return result;
  }
  std::vector<char*> argv = CStrings(*request.argv);
  std::vector<char*> envp = request.env ? CStrings(*request.env) : std::vector<char*>{};
  char** env = request.env ? envp.data() : environ;
  pid_t pid = -1;
  int rc = -1;
#if defined(__linux__)
  if (!request.outlives_server) {
    SpawnResult made;
    if (SpawnDyingWithServer(request, argv.data(), env, &made)) {
      rc = made.error;
      pid = made.pid;
    }
  }
#endif
  if (rc < 0 && request.exec_fd >= 0) rc = ENOSYS;  // only the spawner runs an open file
#if defined(__linux__)
  // posix_spawn cannot set a limit in the child: a limited run is refused
  // rather than run without it.
  if (rc < 0 && request.data_limit != 0) rc = ENOSYS;
#endif
  if (rc < 0) {
    rc = request.search_path ? posix_spawnp(&pid, request.program.c_str(), setup.actions(),
                                            setup.attr(), argv.data(), env)
                             : posix_spawn(&pid, request.program.c_str(), setup.actions(),
                                           setup.attr(), argv.data(), env);
  }
  if (rc != 0) {
    result.error = rc;
    return result;
  }
  const bool refused =
      !request.outlives_server &&
      (request.owner_ends ? ChildGroups::Process().closed() : !ChildGroups::Process().Add(pid));
  if (refused) {
    // The server is ending: nothing new may start that the end would miss.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    WaitReap(pid, &status);
    result.error = ECANCELED;
    return result;
  }
  result.pid = pid;
  return result;
}

int StatusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

ReapState TryReap(pid_t pid, int* status) { return ChildGroups::Process().TryReap(pid, status); }

bool WaitReap(pid_t pid, int* status) {
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    switch (TryReap(pid, status)) {
      case ReapState::kReaped:
        return true;
      case ReapState::kRunning:
        continue;
      case ReapState::kFailed:
        return false;
    }
  }
}

int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

namespace {

// The fields after the command's closing parenthesis of a live process's
// /proc stat text (state, parent, group, session, ..., start time the
// 20th), at least `needed` of them; nullopt for one that has ended (a
// zombie) or text that does not parse.
std::optional<std::vector<std::string_view>> LiveStatFields(const std::string& stat,
                                                            size_t needed) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::vector<std::string_view> fields =
      text::SplitOn(std::string_view(stat).substr(close + 2), ' ');
  if (fields.size() < needed || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return fields;
}

// The group id of a live process from its /proc stat text.
std::optional<pid_t> LiveGroupOf(const std::string& stat) {
  const auto fields = LiveStatFields(stat, 3);
  if (!fields) return std::nullopt;
  const auto group = text::ParseInt((*fields)[2]);
  if (!group) return std::nullopt;
  return static_cast<pid_t>(*group);
}

// Calls `visit(pid, stat text)` for each process until it returns true;
// false when /proc cannot be listed.
template <class Visit>
bool ForEachProcessStat(Visit&& visit) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (const dirent* entry = readdir(proc)) {
    if (!text::AllAsciiDigits(entry->d_name)) continue;
    const Result<std::string> stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    if (!stat.ok()) continue;
    const auto pid = text::ParseInt(entry->d_name);
    if (pid && visit(static_cast<pid_t>(*pid), *stat)) break;
  }
  closedir(proc);
  return true;
}

// Calls `visit(group)` for each live process until it returns true; false
// when /proc cannot be listed.
template <class Visit>
bool ForEachLiveProcess(Visit&& visit) {
  return ForEachProcessStat([&](pid_t, const std::string& stat) {
    const std::optional<pid_t> group = LiveGroupOf(stat);
    return group && visit(*group);
  });
}

}  // namespace

bool GroupHasLiveMember(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return false;
  bool alive = false;
  if (!ForEachLiveProcess([&](pid_t group) { return alive = group == pgid; })) {
    return true;  // no /proc: the signal test is all we have
  }
  return alive;
}

std::optional<std::set<pid_t>> LiveGroupIds() {
  std::set<pid_t> groups;
  if (!ForEachLiveProcess([&](pid_t group) {
        groups.insert(group);
        return false;
      })) {
    return std::nullopt;
  }
  return groups;
}

void EndGroupAndReap(pid_t pid, int* status, std::chrono::milliseconds grace) {
  kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  // Nothing live left in the group (the leader, ended, is not live): done.
  while (GroupHasLiveMember(pid)) {
    if (Clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      break;
    }
    usleep(10 * 1000);
  }
  WaitReap(pid, status);
}

}  // namespace quillon::proc

#include "core/proc/spawn.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/file_io.h"
#include "core/base/strings.h"
#include "core/proc/child_groups.h"

extern char** environ;

namespace quillon::proc {
namespace {

using Clock = std::chrono::steady_clock;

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
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    int rc = posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr_, &all);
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
  const int rc = request.search_path ? posix_spawnp(&pid, request.program.c_str(), setup.actions(),
                                                    setup.attr(), argv.data(), env)
                                     : posix_spawn(&pid, request.program.c_str(), setup.actions(),
                                                   setup.attr(), argv.data(), env);
  if (rc != 0) {
    result.error = rc;
    return result;
  }
  if (!request.outlives_server && !ChildGroups::Process().Add(pid)) {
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

// The group id of a live process from its /proc stat text; nullopt for one
// that has ended (a zombie) or text that does not parse.
std::optional<pid_t> LiveGroupOf(const std::string& stat) {
  // After the command's closing parenthesis: state, parent, group.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  const std::vector<std::string_view> fields =
      text::SplitOn(std::string_view(stat).substr(close + 2), ' ');
  if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  const auto group = text::ParseInt(fields[2]);
  if (!group) return std::nullopt;
  return static_cast<pid_t>(*group);
}

// Calls `visit(group)` for each live process until it returns true; false
// when /proc cannot be listed.
template <class Visit>
bool ForEachLiveProcess(Visit&& visit) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (const dirent* entry = readdir(proc)) {
    if (!text::AllAsciiDigits(entry->d_name)) continue;
    const Result<std::string> stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    if (!stat.ok()) continue;
    const std::optional<pid_t> group = LiveGroupOf(*stat);
    if (group && visit(*group)) break;
  }
  closedir(proc);
  return true;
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

void EndGroupAndReap(pid_t pid, bool reaped, int* status, std::chrono::milliseconds grace) {
  kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  for (;;) {
    if (!reaped) reaped = TryReap(pid, status) == ReapState::kReaped;
    // A group with its leader reaped and no live member left is done.
    if (reaped && !GroupHasLiveMember(pid)) return;
    if (Clock::now() >= deadline) break;
    usleep(10 * 1000);
  }
  if (GroupHasLiveMember(pid)) kill(-pid, SIGKILL);
  if (reaped) return;
  WaitReap(pid, status);
}

}  // namespace quillon::proc

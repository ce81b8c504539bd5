#include "core/console/restart.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/base/file_io.h"

namespace quillon::console {
namespace {

using Clock = std::chrono::steady_clock;

Status ErrnoStatus(int err, const std::string& path) {
  return Status::IoError(std::string("[Errno ") + std::to_string(err) + "] " + strerror(err) +
                             ": '" + path + "'",
                         err);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// JSON string literal for texts we build ourselves (ASCII digits and
// punctuation only), so no escaping is needed.
std::string Quoted(const std::string& ascii) { return "\"" + ascii + "\""; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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
  int Prepare(int log_fd, const std::string& cwd) {
    if (!ok_) return ENOMEM;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    int rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETSID);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    // Our standard input passes on; when we have none the child gets
    // /dev/null instead of finding its first file on descriptor 0.
    if (!rc && fcntl(0, F_GETFD) < 0) {
      rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    if (!rc) rc = posix_spawn_file_actions_adddup2(&actions_, log_fd, 1);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&actions_, log_fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    if (!rc && !cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str());
    return rc;
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

std::string UtcIsoTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  long long seconds = micros / 1000000;
  long long fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  if (fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", fraction);
    out += buf;
  }
  return out + "+00:00";
}

std::string RestartMarkerJson(long long pid, std::chrono::system_clock::time_point when) {
  return "{\"pid\": " + std::to_string(pid) + ", \"time\": " + Quoted(UtcIsoTime(when)) + "}";
}

Status WriteRestartMarker(const std::string& config_dir, long long pid,
                          std::chrono::system_clock::time_point when) {
  return ReplaceFileAtomically(JoinPath(config_dir, "restart_marker.json"),
                               RestartMarkerJson(pid, when), 0600);
}

Result<int> PosixLauncher::Start(const ServerLaunch& launch) {
  if (launch.interpreter.empty() || HasNul(launch.interpreter) || HasNul(launch.script) ||
      HasNul(launch.log_path) || HasNul(launch.cwd) ||
      std::any_of(launch.env.begin(), launch.env.end(), HasNul)) {
    return Status::InvalidArgument("embedded NUL byte or empty interpreter path");
  }
  int raw = -1;
  do {
    raw = open(launch.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return ErrnoStatus(errno, launch.log_path);
  // Kept above the standard descriptors, so the dup2 onto 1 and 2 below
  // always makes copies without close-on-exec.
  Fd opened(raw);
  Fd log(fcntl(opened.get(), F_DUPFD_CLOEXEC, 3));
  if (log.get() < 0) return ErrnoStatus(errno, launch.log_path);

  SpawnSetup setup;
  if (const int rc = setup.Prepare(log.get(), launch.cwd); rc != 0) {
    return Status::IoError(std::string("cannot prepare the new server process: ") + strerror(rc), rc);
  }
  std::vector<std::string> args = {launch.interpreter, launch.script};
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(launch.env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, launch.interpreter.c_str(), setup.actions(), setup.attr(),
                             argv.data(), envp.data());
  if (rc != 0) return ErrnoStatus(rc, launch.interpreter);
  return static_cast<int>(pid);
}

std::optional<int> PosixLauncher::EndedWithin(int pid, std::chrono::milliseconds settle) {
  const auto deadline = Clock::now() + settle;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return -WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;  // not ours to wait for: nothing more to learn
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<int> LaunchReplacement(const ServerLaunch& launch, Launcher& launcher,
                              std::chrono::milliseconds settle) {
  if (!IsRegularFile(launch.script)) {
    return Status::NotFound("Server script not found: " + launch.script);
  }
  Result<int> started = launcher.Start(launch);
  if (!started.ok()) return started.status();
  if (std::optional<int> code = launcher.EndedWithin(*started, settle)) {
    return Status::Error("The new server process ended at once (exit status " + std::to_string(*code) +
                         "); see server.log");
  }
  return started;
}

}  // namespace quillon::console

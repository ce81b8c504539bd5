#include "core/console/restart.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/base/file_io.h"
#include "core/proc/spawn.h"

namespace quillon::console {
namespace {

using Clock = std::chrono::steady_clock;

Status ErrnoStatus(int err, const std::string& path) {
  return Status::IoError(
      std::string("[Errno ") + std::to_string(err) + "] " + strerror(err) + ": '" + path + "'",
      err);
}

Status NotRegular(const std::string& path) {
  return Status::IoError("The server log is not a regular file: '" + path + "'", EINVAL);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// JSON string literal for texts we build ourselves (ASCII digits and
// punctuation only), so no escaping is needed.
std::string Quoted(const std::string& ascii) { return "\"" + ascii + "\""; }

using proc::Fd;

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
  using proc::HasNul;
  if (launch.interpreter.empty() || HasNul(launch.interpreter) || HasNul(launch.script) ||
      HasNul(launch.log_path) || HasNul(launch.cwd) ||
      std::any_of(launch.env.begin(), launch.env.end(), HasNul)) {
    return Status::InvalidArgument("embedded NUL byte or empty interpreter path");
  }
  // The log is opened without blocking (a FIFO without a reader fails at
  // once), never through a link, and used only when it is a regular file:
  // the new server never writes to a FIFO or device put in its place.
  int raw = -1;
  do {
    raw =
        open(launch.log_path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0 && (errno == ELOOP || errno == ENXIO)) return NotRegular(launch.log_path);
  if (raw < 0) return ErrnoStatus(errno, launch.log_path);
  // Kept above the standard descriptors, so the dup2 onto 1 and 2 below
  // always makes copies without close-on-exec.
  Fd opened(raw);
  struct stat st;
  if (fstat(opened.get(), &st) != 0) return ErrnoStatus(errno, launch.log_path);
  if (!S_ISREG(st.st_mode)) return NotRegular(launch.log_path);
  // The new server's output is an ordinary blocking descriptor.
  const int flags = fcntl(opened.get(), F_GETFL);
  if (flags < 0 || fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return ErrnoStatus(errno, launch.log_path);
  }
  Fd log(fcntl(opened.get(), F_DUPFD_CLOEXEC, 3));
  if (log.get() < 0) return ErrnoStatus(errno, launch.log_path);

  const std::vector<std::string> args = {launch.interpreter, launch.script};
  proc::SpawnRequest request;
  request.program = launch.interpreter;
  request.argv = &args;
  request.env = &launch.env;
  request.cwd = launch.cwd;
  // Our standard input passes on (/dev/null when we have none).
  request.stdin_fd = proc::kOurInput;
  request.stdout_fd = log.get();
  request.stderr_fd = log.get();
  // The new server outlives this one: ending our children must spare it.
  request.outlives_server = true;
  // A server started ignoring a signal that would end it (nohup: SIGHUP)
  // is replaced by one that ignores it too.
  request.keep_ignored = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  const proc::SpawnResult spawned = proc::Spawn(request);
  if (spawned.setup_failed) {
    return Status::IoError(
        std::string("cannot prepare the new server process: ") + strerror(spawned.error),
        spawned.error);
  }
  if (spawned.error != 0) return ErrnoStatus(spawned.error, launch.interpreter);
  return static_cast<int>(spawned.pid);
}

std::optional<int> PosixLauncher::EndedWithin(int pid, std::chrono::milliseconds settle) {
  const auto deadline = Clock::now() + settle;
  for (;;) {
    int status = 0;
    const proc::ReapState state = proc::TryReap(static_cast<pid_t>(pid), &status);
    if (state == proc::ReapState::kReaped) return proc::StatusToCode(status);
    // Not ours to wait for: nothing more to learn.
    if (state == proc::ReapState::kFailed) return std::nullopt;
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
    return Status::Error("The new server process ended at once (exit status " +
                         std::to_string(*code) + "); see server.log");
  }
  return started;
}

}  // namespace quillon::console

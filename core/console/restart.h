// Replacing the running server by a new process of itself: the restart
// marker, and starting the new server behind a launcher interface so the
// flow is tested without starting servers.
//
// Safety contract: the new server is started from an argument vector (the
// interpreter and the script, nothing from a request), in a session of its
// own, with default signal handling and only three descriptors: our
// standard input (or /dev/null when we have none) and the server log for
// its output and errors: opened without blocking and never through a link,
// and only when it is a regular file (a FIFO, device or link there fails
// the start at once). A start counts as done only when the script exists,
// the interpreter was executed and the child is still running after a short
// settling time; otherwise the caller gets a failed Status and the running
// server stays. No Python; callers run it without the interpreter lock.
#ifndef QUILLON_CORE_CONSOLE_RESTART_H_
#define QUILLON_CORE_CONSOLE_RESTART_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/status.h"

namespace quillon::console {

// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" in UTC; the dot and the fraction are
// left out when the microseconds are zero.
std::string UtcIsoTime(std::chrono::system_clock::time_point when);

// {"pid": PID, "time": "..."} in one line, ", " and ": " as separators.
std::string RestartMarkerJson(long long pid, std::chrono::system_clock::time_point when);

// Writes the marker as restart_marker.json in `config_dir`, atomically.
Status WriteRestartMarker(const std::string& config_dir, long long pid,
                          std::chrono::system_clock::time_point when);

struct ServerLaunch {
  std::string interpreter;       // absolute path of the Python executable
  std::string script;            // the server script it runs
  std::string log_path;          // appended to: the new server's stdout and stderr
  std::string cwd;               // empty: ours
  std::vector<std::string> env;  // complete, "NAME=value"
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the new server; its process id, or why it could not start.
  virtual Result<int> Start(const ServerLaunch& launch) = 0;
  // Waits up to `settle` for `pid` to end; its exit status (minus the
  // signal number when killed) when it did, nullopt while it runs on.
  virtual std::optional<int> EndedWithin(int pid, std::chrono::milliseconds settle) = 0;
};

// posix_spawn in a new session; see the safety contract above.
class PosixLauncher : public Launcher {
 public:
  Result<int> Start(const ServerLaunch& launch) override;
  std::optional<int> EndedWithin(int pid, std::chrono::milliseconds settle) override;
};

// Checks the script, starts it through `launcher` and waits `settle` to see
// that it keeps running. Returns the new process id.
Result<int> LaunchReplacement(const ServerLaunch& launch, Launcher& launcher,
                              std::chrono::milliseconds settle);

}  // namespace quillon::console

#endif  // QUILLON_CORE_CONSOLE_RESTART_H_

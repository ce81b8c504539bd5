// The launch sequence shared by the code, shell and package-script routes:
// collect the ports the program will likely listen on, free them, start the
// command line, and arm the one-time port-conflict restart.
//
// Safety contract: the sequence only orders calls on a Launcher; it starts
// nothing itself. A failure of any step stops the sequence there (nothing
// later runs: no start after a failed freeing, no retry after a failed
// start) and comes back as the Status. Nothing here throws.
#ifndef QUILLON_CORE_RUN_LAUNCH_H_
#define QUILLON_CORE_RUN_LAUNCH_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/proc/port_occupants.h"
#include "core/run/port_patterns.h"

namespace quillon::run {

// What the launch needs from the outside world. The server's implementation
// goes to the host's process registry and the port functions; tests fake it.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Ports that `text` (source code, a command line) names.
  virtual Result<PortSet> PortsInText(const std::string& text) = 0;
  // Ports that the project's configuration files in `folder` name.
  virtual Result<PortSet> PortsOfProject(const std::string& folder) = 0;
  // Frees `ports`; the number of occupants that were ended.
  virtual Result<size_t> FreePorts(const PortSet& ports) = 0;
  // The pause after freeing, so a freed port is released before the start.
  virtual void PauseAfterFreeing() = 0;
  // Starts `cmd` in the background in `cwd`; the registry id.
  virtual Result<std::string> Start(const std::string& cmd, const std::string& cwd) = 0;
  // Arms the one-time restart of `proc_id` should it die of a port conflict.
  virtual Status ArmRetry(const std::string& proc_id, const std::string& cmd,
                          const std::string& cwd, const PortSet& ports) = 0;
};

enum class PauseRule {
  kAfterEveryFreeing,  // the code route: always after a freeing pass
  kOnlyWhenKilled,     // shell and scripts: only when an occupant was ended
};

struct LaunchRequest {
  std::string cmd;  // the shell command line to start
  std::string cwd;  // the working folder; also the folder scanned for ports
  // The text searched for ports; nothing is searched when absent.
  std::optional<std::string> port_text;
  // Ports found beforehand (command-line options, a package script).
  PortSet known_ports;
  PauseRule pause = PauseRule::kOnlyWhenKilled;
};

struct LaunchOutcome {
  std::string proc_id;
  PortSet detected;   // every port collected for the launch
  size_t killed = 0;  // occupants ended by the freeing pass
};

// The longest command line a launch starts: the shell takes it as one
// argument, which Linux refuses past 131072 bytes with its NUL (E2BIG).
inline constexpr size_t kCommandBytes = 131071;

// OK, or invalid argument "Command is too long (at most 131071 bytes)".
Status CheckCommandLength(std::string_view cmd);

// A command past kCommandBytes is refused (CheckCommandLength) before any
// port is looked at or freed: it could never start.
Result<LaunchOutcome> Launch(const LaunchRequest& request, Launcher& launcher);

// Whether the freeing before a launch may end this listener: only one the
// server started (its descendant) or one working inside the workspace (a
// stale run of the user's own project). Anyone else's server (a database, a
// dev server of another project) is left alone; the explicit kill-port
// route remains for those.
bool LaunchMayEnd(const proc::ListenerInfo& listener, const std::string& workspace_root);

}  // namespace quillon::run

#endif  // QUILLON_CORE_RUN_LAUNCH_H_

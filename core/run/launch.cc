#include "core/run/launch.h"

#include "core/base/path_contain.h"

namespace quillon::run {

bool LaunchMayEnd(const proc::ListenerInfo& listener, const std::string& workspace_root) {
  if (listener.ours) return true;
  if (listener.cwd.empty() || workspace_root.empty()) return false;
  return IsWithin(workspace_root, listener.cwd);
}

Status CheckCommandLength(std::string_view cmd) {
  if (cmd.size() <= kCommandBytes) return Status::OK();
  return Status::InvalidArgument("Command is too long (at most " + std::to_string(kCommandBytes) +
                                 " bytes)");
}

Result<LaunchOutcome> Launch(const LaunchRequest& request, Launcher& launcher) {
  if (Status length = CheckCommandLength(request.cmd); !length.ok()) return length;
  LaunchOutcome outcome;
  if (request.port_text) {
    Result<PortSet> named = launcher.PortsInText(*request.port_text);
    if (!named.ok()) return named.status();
    outcome.detected = std::move(*named);
  }
  outcome.detected.insert(request.known_ports.begin(), request.known_ports.end());
  Result<PortSet> configured = launcher.PortsOfProject(request.cwd);
  if (!configured.ok()) return configured.status();
  outcome.detected.insert(configured->begin(), configured->end());

  if (!outcome.detected.empty()) {
    Result<size_t> killed = launcher.FreePorts(outcome.detected);
    if (!killed.ok()) return killed.status();
    outcome.killed = *killed;
    if (request.pause == PauseRule::kAfterEveryFreeing || outcome.killed > 0) {
      launcher.PauseAfterFreeing();
    }
  }

  Result<std::string> started = launcher.Start(request.cmd, request.cwd);
  if (!started.ok()) return started.status();
  outcome.proc_id = std::move(*started);

  if (!outcome.detected.empty()) {
    Status armed = launcher.ArmRetry(outcome.proc_id, request.cmd, request.cwd, outcome.detected);
    if (!armed.ok()) return armed;
  }
  return outcome;
}

}  // namespace quillon::run

#include "core/git/git_runner.h"

#include <errno.h>

#include "core/base/decode.h"
#include "core/base/shell_split.h"
#include "core/proc/subprocess.h"

namespace quillon {

std::vector<std::string> GitEnvironment() {
  // ":" is git's own "no editor": a continued rebase takes its prepared
  // message instead of starting whatever editor the server's environment
  // names (GIT_EDITOR outranks any -c core.editor on the command line).
  return proc::EnvironmentWith({"GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=:"});
}

GitResult RunGit(const GitInvocation& invocation) {
  GitResult result;
  std::vector<std::string> words;
  Status split = SplitShellWords(invocation.fragment, &words);
  if (!split.ok()) {
    result.stderr_text = split.message();
    return result;
  }
  proc::ProcessSpec spec;
  spec.argv = {invocation.program, "-C", invocation.folder};
  spec.argv.insert(spec.argv.end(), words.begin(), words.end());
  spec.env = invocation.env;
  spec.timeout = invocation.timeout;
  const proc::ProcessOutcome outcome = proc::RunProcess(spec);
  switch (outcome.kind) {
    case proc::ProcessOutcome::Kind::kExited:
      result.ok = outcome.code == 0;
      result.stdout_text = DecodeOutput(outcome.out);
      result.stderr_text = DecodeOutput(outcome.err);
      result.code = outcome.code;
      break;
    case proc::ProcessOutcome::Kind::kTimedOut:
      result.stderr_text = kTimedOutText;
      break;
    case proc::ProcessOutcome::Kind::kSpawnFailed:
      if (outcome.spawn_errno == ENOENT) {
        // Reported the way a shell reports a missing command.
        result.stderr_text = invocation.program + ": command not found\n";
        result.code = 127;
      } else {
        result.stderr_text = outcome.error;
      }
      break;
  }
  return result;
}

}  // namespace quillon

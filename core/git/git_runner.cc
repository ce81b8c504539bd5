#include "core/git/git_runner.h"

#include <errno.h>
#include <stdlib.h>

#include "core/base/decode.h"
#include "core/base/path_contain.h"
#include "core/base/shell_split.h"
#include "core/proc/subprocess.h"

namespace quillon::git {

namespace {

std::vector<std::string> EnvironmentFor(const std::string& ceiling) {
  // ":" is git's own "no editor": a continued rebase takes its prepared
  // message instead of starting whatever editor the server's environment
  // names (GIT_EDITOR outranks any -c core.editor on the command line).
  // LC_ALL=C (and no LANGUAGE list) keeps git's messages in English: the
  // routes read them ("did not match", "CONFLICT", "Authentication failed").
  // GIT_OPTIONAL_LOCKS=0 is --no-optional-locks for every child: a status
  // poll no longer writes a refreshed index (taking index.lock under a
  // user's add or commit); commands that must lock still do.
  std::vector<std::string> overrides = {"GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=:", "LC_ALL=C", "LANGUAGE=",
                                        "GIT_OPTIONAL_LOCKS=0"};
  // ssh in batch mode fails at once where it would ask (a host key, a
  // passphrase, a password). An ssh command the server was given stays.
  if (getenv("GIT_SSH_COMMAND") == nullptr && getenv("GIT_SSH") == nullptr) {
    overrides.push_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  }
  if (!ceiling.empty()) overrides.push_back("GIT_CEILING_DIRECTORIES=" + ceiling);
  return proc::EnvironmentWith(overrides);
}

}  // namespace

std::vector<std::string> GitEnvironment() { return EnvironmentFor(std::string()); }

std::vector<std::string> CredentialEnvironment(const HttpCredential& credential, int config_count) {
  // The helper reads the request on its standard input and answers "get"
  // for the one host only, so a redirect elsewhere gets nothing.
  static const char kHelper[] =
      "!f() { test \"$1\" = get || exit 0; h=; "
      "while IFS= read -r line; do case \"$line\" in host=*) h=\"${line#host=}\";; esac; done; "
      "test \"$h\" = \"$QUILLON_GIT_HOST\" || exit 0; "
      "printf 'username=%s\\n' \"$QUILLON_GIT_USERNAME\"; "
      "if test -n \"$QUILLON_GIT_PASSWORD\"; then printf 'password=%s\\n' \"$QUILLON_GIT_PASSWORD\"; fi; }; f";
  const std::string n = std::to_string(config_count);
  return {"QUILLON_GIT_HOST=" + credential.host,
          "QUILLON_GIT_USERNAME=" + credential.username,
          "QUILLON_GIT_PASSWORD=" + credential.password,
          "GIT_CONFIG_COUNT=" + std::to_string(config_count + 1),
          "GIT_CONFIG_KEY_" + n + "=credential.helper",
          "GIT_CONFIG_VALUE_" + n + "=" + kHelper};
}

std::vector<std::string> GitEnvironment(std::string_view workspace) {
  const std::string root = RealPath(workspace);
  const size_t slash = root.rfind('/');
  // The root folder has no parent to stop at.
  if (root.size() <= 1 || slash == std::string::npos) return GitEnvironment();
  return EnvironmentFor(slash == 0 ? std::string("/") : root.substr(0, slash));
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
  spec.out_budget = proc::kBulkOutput;
  spec.err_budget = proc::kBulkErrors;
  const proc::ProcessOutcome outcome = proc::RunProcess(spec);
  if (outcome.out_cut) {
    // A cut diff, log or listing must never pass for the whole answer.
    result.stderr_text = kOutputCutText;
    return result;
  }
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

}  // namespace quillon::git

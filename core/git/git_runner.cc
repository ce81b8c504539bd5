#include "core/git/git_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/base/decode.h"
#include "core/base/path_contain.h"
#include "core/base/shell_split.h"
#include "core/base/strings.h"
#include "core/git/setup_trace.h"
#include "core/git/url_credentials.h"
#include "core/proc/subprocess.h"

namespace quillon::git {

namespace {

bool HasName(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

// Replaces the entry of the same name ("NAME=value"), or adds it.
void SetEntry(std::vector<std::string>* env, std::string_view name, const std::string& value) {
  for (std::string& existing : *env) {
    if (HasName(existing, name)) {
      existing = std::string(name) + "=" + value;
      return;
    }
  }
  env->push_back(std::string(name) + "=" + value);
}

// GIT_CONFIG_COUNT as `env` holds it; 0 when unset or not a count.
int ConfigCount(const std::vector<std::string>& env) {
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT";
  for (const std::string& entry : env) {
    if (!HasName(entry, kCount)) continue;
    const std::optional<long long> n =
        text::ParseInt(std::string_view(entry).substr(kCount.size() + 1));
    return n && *n >= 0 && *n < 10000 ? static_cast<int>(*n) : 0;
  }
  return 0;
}

std::vector<std::string> EnvironmentFor(const std::string& ceiling) {
  // ":" is git's own "no editor": a continued rebase takes its prepared
  // message instead of starting whatever editor the server's environment
  // names (GIT_EDITOR outranks any -c core.editor on the command line).
  // LC_ALL=C (and no LANGUAGE list) keeps git's messages in English: the
  // routes read them ("did not match", "CONFLICT", "Authentication failed").
  // GIT_OPTIONAL_LOCKS=0 is --no-optional-locks for every child: a status
  // poll no longer writes a refreshed index (taking index.lock under a
  // user's add or commit); commands that must lock still do.
  std::vector<std::string> overrides = {"GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=:", "LC_ALL=C",
                                        "LANGUAGE=", "GIT_OPTIONAL_LOCKS=0"};
  // ssh in batch mode fails at once where it would ask (a host key, a
  // passphrase, a password). An ssh command the server was given stays.
  if (getenv("GIT_SSH_COMMAND") == nullptr && getenv("GIT_SSH") == nullptr) {
    overrides.push_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  }
  if (!ceiling.empty()) overrides.push_back("GIT_CEILING_DIRECTORIES=" + ceiling);
  std::vector<std::string> env = proc::EnvironmentWith(overrides);
  // Read from the command scope only (git ignores it in a repository's
  // own configuration), which the environment's entries belong to.
  AddConfig(&env, {{"safe.bareRepository", "explicit"}});
  return env;
}

}  // namespace

void AddConfig(std::vector<std::string>* env, const std::vector<ConfigEntry>& entries) {
  int n = ConfigCount(*env);
  for (const ConfigEntry& entry : entries) {
    SetEntry(env, "GIT_CONFIG_KEY_" + std::to_string(n), entry.key);
    SetEntry(env, "GIT_CONFIG_VALUE_" + std::to_string(n), entry.value);
    ++n;
  }
  SetEntry(env, "GIT_CONFIG_COUNT", std::to_string(n));
}

std::vector<ConfigEntry> ReadOnlyConfig() {
  // No hook can be found below /dev/null, whatever its name.
  return {{"core.fsmonitor", "false"}, {"core.hooksPath", "/dev/null"}};
}

std::vector<std::string> GitEnvironment() { return EnvironmentFor(std::string()); }

void AddCredentials(std::vector<std::string>* env, const Credentials& credentials) {
  std::vector<ConfigEntry> entries;
  // The longest matching insteadOf wins, and a whole stored URL is the
  // longest text that can match it.
  for (const std::string& url : credentials.stored_urls) {
    entries.push_back({"url." + StripUrlUserInfo(url) + ".insteadOf", url});
  }
  if (const std::optional<HttpCredential>& credential = credentials.credential) {
    // The helper reads the request on its standard input and answers "get"
    // for the one host only, so a redirect elsewhere gets nothing.
    static const char kHelper[] =
        "!f() { test \"$1\" = get || exit 0; h=; "
        "while IFS= read -r line; do case \"$line\" in host=*) h=\"${line#host=}\";; esac; done; "
        "test \"$h\" = \"$QUILLON_GIT_HOST\" || exit 0; "
        "printf 'username=%s\\n' \"$QUILLON_GIT_USERNAME\"; "
        "if test -n \"$QUILLON_GIT_PASSWORD\"; then printf 'password=%s\\n' "
        "\"$QUILLON_GIT_PASSWORD\"; fi; }; f";
    SetEntry(env, "QUILLON_GIT_HOST", credential->host);
    SetEntry(env, "QUILLON_GIT_USERNAME", credential->username);
    SetEntry(env, "QUILLON_GIT_PASSWORD", credential->password);
    entries.push_back({"credential.helper", kHelper});
  }
  AddConfig(env, entries);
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

namespace {

// A new, empty file only this user can open, for git's setup trace: its
// absolute path, or "" when none can be made.
std::string MakeTraceFile() {
  const char* dir = getenv("TMPDIR");
  std::string path =
      (dir && dir[0] == '/' ? std::string(dir) : std::string("/tmp")) + "/quillon-git-setup-XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::string();
  close(fd);
  return path;
}

// The first kSetupTraceBudget bytes of the trace file.
std::string ReadTrace(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return text;
  text.resize(kSetupTraceBudget);
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(got);
  return text;
}

}  // namespace

LocatedRun RunGitLocated(const GitInvocation& invocation) {
  const std::string trace = MakeTraceFile();
  if (trace.empty()) return LocatedRun{RunGit(invocation), false, std::nullopt};
  GitInvocation traced = invocation;
  if (traced.env.empty()) traced.env = proc::EnvironmentWith({});
  SetEntry(&traced.env, "GIT_TRACE_SETUP", trace);
  LocatedRun located;
  located.run = RunGit(traced);
  located.told = true;
  located.place = ParseSetupTrace(ReadTrace(trace));
  unlink(trace.c_str());
  return located;
}

}  // namespace quillon::git

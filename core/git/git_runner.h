// Running git: the Runner interface every git flow of the core talks to
// (so the flows are tested with a fake one), and RunGit, which starts
// "git -C <folder> <fragment words>" from an argument vector and gives the
// uniform result record the routes reply with.
//
// Safety: a fragment is split into words, never handed to a shell; a flow
// hands a Runner whole arguments, so nothing from a request is re-split.
#ifndef QUILLON_CORE_GIT_GIT_RUNNER_H_
#define QUILLON_CORE_GIT_GIT_RUNNER_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::git {

struct GitResult {
  bool ok = false;
  std::string stdout_text;  // decoded, line ends normalized, not trimmed
  std::string stderr_text;
  int code = -1;
};

struct GitInvocation {
  std::string folder;    // passed to git's -C as one argument
  std::string fragment;  // the rest of the command line, POSIX-quoted
  std::chrono::milliseconds timeout{60000};
  std::vector<std::string> env;  // complete environment; see GitEnvironment()
  std::string program = "git";
};

// The words after "git -C <folder>", one argument each.
using Args = std::vector<std::string>;

// A time limit for one git call; nullopt leaves the runner's default.
using TimeLimit = std::optional<std::chrono::milliseconds>;

// A credential for one git call: git asks for it through a credential
// helper when `host` ("host" or "host:port") wants one, so it never appears
// on git's command line.
struct HttpCredential {
  std::string host;
  std::string username;
  std::string password;  // may be empty
};

// Runs one git command in `folder` (given to git's -C). Implementations
// never throw: a failure to run is a result with ok false.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual GitResult Run(const Args& args, const std::string& folder, TimeLimit limit = std::nullopt) = 0;
  // The same, with `credential` handed to git through its environment.
  virtual GitResult RunWithCredential(const Args& args, const std::string& folder, TimeLimit limit,
                                      const HttpCredential& credential) = 0;
};

// Environment entries ("NAME=value") that hand `credential` to one git
// call: the values in QUILLON_GIT_* variables, and a credential helper
// added as configuration entry number `config_count` (GIT_CONFIG_COUNT and
// the existing entries stay) that answers only for the credential's host.
// The environment of a process is readable by its own user only.
std::vector<std::string> CredentialEnvironment(const HttpCredential& credential, int config_count);

inline constexpr char kTimedOutText[] = "Command timed out";
// The answer when git's output passes proc::kBulkOutput: the run is ended
// and fails like a time-out (ok false, no output, code -1).
inline constexpr char kOutputCutText[] = "Command output exceeded 128 MiB and was cut off";

// This process's environment plus what a server needs from git: never ask
// on a terminal and never start an editor (there is no terminal; a prompt or
// an editor would block until the time-out or fail).
std::vector<std::string> GitEnvironment();

// The same, with git's repository discovery stopped at the parent of the
// canonical `workspace` (GIT_CEILING_DIRECTORIES), so no git child finds a
// repository that holds the workspace (a home folder kept in git).
std::vector<std::string> GitEnvironment(std::string_view workspace);

GitResult RunGit(const GitInvocation& invocation);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_GIT_RUNNER_H_

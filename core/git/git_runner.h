// Running one git command: "git -C <folder> <fragment words>", started from
// an argument vector, with the uniform result record the routes reply with.
#ifndef QUILLON_CORE_GIT_GIT_RUNNER_H_
#define QUILLON_CORE_GIT_GIT_RUNNER_H_

#include <chrono>
#include <string>
#include <vector>

namespace quillon {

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

inline constexpr char kTimedOutText[] = "Command timed out";

// This process's environment plus what a server needs from git: never ask
// on a terminal and never start an editor (there is no terminal; a prompt or
// an editor would block until the time-out or fail).
std::vector<std::string> GitEnvironment();

GitResult RunGit(const GitInvocation& invocation);

}  // namespace quillon

#endif  // QUILLON_CORE_GIT_GIT_RUNNER_H_

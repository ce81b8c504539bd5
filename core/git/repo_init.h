// Making a folder a repository on branch "main": the init flow behind
// POST /api/git/init.
//
// Safety: refuses the workspace root itself; creates only the requested
// folder (already confined to the workspace by the caller); keeps a
// repository's own identity on a re-run.
#ifndef QUILLON_CORE_GIT_REPO_INIT_H_
#define QUILLON_CORE_GIT_REPO_INIT_H_

#include <functional>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/git/git_runner.h"

namespace quillon::git {

// What "git --version" told.
struct GitProbe {
  enum class Kind { kWorks, kMissing, kBroken } kind = Kind::kWorks;
  std::string version;  // kWorks: git's answer, trimmed
  std::string error;    // otherwise: why
};

// Runs "git --version" (10 s) directly, to tell a missing git from a
// broken folder before anything is created.
GitProbe ProbeGitVersion();

struct InitRequest {
  std::string folder;          // resolved and confined by the caller
  std::string workspace_root;  // as configured
};

struct InitDone {
  std::string path;  // the folder
  std::string note;  // "Git 仓库已存在" for an existing repository
};

// Refusals are invalid-argument statuses (answered 400), failures of git
// itself plain errors (500); both carry the reply's message. `log` (when
// given) gets the progress lines, in order, whatever the outcome.
Result<InitDone> InitRepo(Runner& runner, const InitRequest& request,
                          const std::function<GitProbe()>& probe = ProbeGitVersion,
                          std::vector<std::string>* log = nullptr);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_REPO_INIT_H_

// The push and pull flows behind POST /api/git/push and /api/git/pull:
// choosing the operands, running git with the network time limit, and
// reading what happened.
//
// Safety: a remote or branch git could read as an option, or a branch that
// is a refspec which forces or renames, is refused before git runs.
#ifndef QUILLON_CORE_GIT_PUSH_PULL_H_
#define QUILLON_CORE_GIT_PUSH_PULL_H_

#include <chrono>
#include <optional>
#include <string>

#include "core/base/status.h"
#include "core/git/git_pull.h"
#include "core/git/git_runner.h"

namespace quillon::git {

// Time limit of a push or pull (the network may be slow).
inline constexpr std::chrono::milliseconds kSyncTimeLimit{120000};

struct PushRequest {
  std::string folder;
  std::string remote = "origin";  // "" leaves it to git (the upstream)
  std::string branch;             // "" for the current branch
  bool set_upstream = false;
  bool force = false;
};

struct SyncOutcome {
  bool no_branch = false;  // push only: no branch given and none current
  GitResult run;           // credentials in URLs still unmasked
  bool auth_failed = false;
  std::string host;  // the host git connected to, as far as known ("" otherwise)
  PullFlags flags;   // pull only
};

// Invalid argument ("Invalid remote name: -x") when an operand is refused
// or is a URL git cannot use; an error when a rule of the user's would put
// credentials on a command line (url_rewrites.h).
Result<SyncOutcome> Push(Runner& runner, const PushRequest& request);

enum class PullStrategy { kDefault, kRebase, kFastForwardOnly, kMerge };

// "rebase", "ff-only" and "merge" exactly; anything else is git's default.
PullStrategy ParsePullStrategy(std::string_view word);

struct PullRequest {
  std::string folder;
  std::string remote = "origin";
  std::optional<std::string> branch;  // nullopt: git's default
  PullStrategy strategy = PullStrategy::kDefault;
  bool allow_unrelated_histories = false;
};

Result<SyncOutcome> Pull(Runner& runner, const PullRequest& request);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_PUSH_PULL_H_

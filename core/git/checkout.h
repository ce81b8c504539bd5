// Switching what the work tree holds: a branch (POST /api/git/checkout), a
// commit or one file of it (POST /api/git/checkout-commit), and setting a
// branch's upstream (POST /api/git/branch-track).
//
// Safety: a name git could read as an option is refused before git runs,
// and a trailing "--" makes git take a name as a revision only, never as a
// path whose edits it would overwrite.
#ifndef QUILLON_CORE_GIT_CHECKOUT_H_
#define QUILLON_CORE_GIT_CHECKOUT_H_

#include <chrono>
#include <optional>
#include <string>

#include "core/base/status.h"
#include "core/git/git_runner.h"

namespace quillon::git {

// Invalid argument for an empty ("Branch name required") or option-like
// branch; a failure with git's error output (credentials masked) when git
// fails; otherwise git's run.
Result<GitResult> CheckoutBranch(Runner& runner, const std::string& folder,
                                 const std::string& branch);

struct TrackRequest {
  std::string folder;
  std::string branch;  // "" for the current branch
  std::string remote = "origin";
};

// Invalid argument when no branch is given and none is current ("Could not
// detect current branch") or a name is option-like.
Result<GitResult> TrackBranch(Runner& runner, const TrackRequest& request);

inline constexpr std::chrono::milliseconds kCheckoutTimeLimit{120000};

enum class CheckoutMode { kPreview, kResetHard };

struct CommitCheckoutRequest {
  std::string folder;
  std::string ref;
  std::string filepath;  // "" for the whole tree
  CheckoutMode mode = CheckoutMode::kPreview;
};

// A file of the commit, the commit itself (detached), or a hard reset to
// it. Invalid argument for an empty ("Commit ref required") or option-like
// ("Invalid commit ref") revision; a failure with git's error output
// (credentials masked), or "Operation failed" when it printed none, when
// git fails.
Result<GitResult> CheckoutCommit(Runner& runner, const CommitCheckoutRequest& request);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_CHECKOUT_H_

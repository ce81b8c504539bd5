// Reading the outcome of a push or pull from git's own words: refused
// credentials, conflicts, divergent branches, a missing remote and the like.
#ifndef QUILLON_CORE_GIT_GIT_PULL_H_
#define QUILLON_CORE_GIT_GIT_PULL_H_

#include <string_view>

namespace quillon::git {

// True when stdout immediately followed by stderr holds one of the phrases
// git and GitHub use when credentials are missing or refused (compared
// case-sensitively).
bool IsAuthFailure(std::string_view stdout_text, std::string_view stderr_text);

struct PullFlags {
  bool has_conflicts = false;
  bool needs_reconcile = false;
  bool no_remote = false;
  bool already_up_to_date = false;
  bool rebase_conflict = false;
  bool unrelated_histories = false;
};

// The flags git's output sets. Conflicts (plain or during a rebase) are only
// reported for a pull that failed: a successful pull has none, whatever a
// commit subject or a hook printed.
PullFlags ReadPullOutput(bool ok, std::string_view stdout_text, std::string_view stderr_text);

// True when `git status --porcelain` shows a file both sides changed
// ("UU", "AA", "DU" or "UD").
bool HasUnmergedEntry(std::string_view porcelain);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_GIT_PULL_H_

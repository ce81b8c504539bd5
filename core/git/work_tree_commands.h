// The one-command git routes: what they ask git, with which arguments, and
// how its output is read. Status, log and branch listing, the work-tree
// diff, stash, reset, restore, and the diff of one commit.
//
// Safety: paths stand behind "--"; revisions behind --end-of-options where
// git honours it (show); stash actions and reset modes must be git's own
// words, so no request value is ever read by git as an option.
#ifndef QUILLON_CORE_GIT_WORK_TREE_COMMANDS_H_
#define QUILLON_CORE_GIT_WORK_TREE_COMMANDS_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/git/git_branch.h"
#include "core/git/git_log.h"
#include "core/git/git_numstat.h"
#include "core/git/git_runner.h"
#include "core/git/git_status.h"

namespace quillon::git {

struct StatusRead {
  bool not_a_repo = false;
  bool outside = false;  // the repository found lies outside the workspace
  GitResult run;         // the status run (its failure answers 500)
  StatusReport report;   // when run.ok
};

// One git process: status alone tells a work tree from none, and tells
// where it found the repository (its setup trace). Status only reads, so
// running it before the place is confirmed acts on nothing; its output is
// dropped when the repository lies outside the canonical workspace `root`
// (RealPath's answer, kept by the caller). A runner that
// cannot tell the place has git asked separately.
StatusRead ReadStatus(Runner& runner, const std::string& folder, const std::string& root);

struct LogRead {
  GitResult run;
  std::vector<CommitEntry> commits;  // when run.ok
};
LogRead ReadLog(Runner& runner, const std::string& folder, const LogPage& page);

struct BranchRead {
  GitResult run;
  BranchList list;  // when run.ok
};
BranchRead ReadBranches(Runner& runner, const std::string& folder);

// The work tree's (or with `staged`, the index's) diff, of one path when
// `path` is not empty.
GitResult DiffWorkTree(Runner& runner, const std::string& folder, bool staged,
                       const std::string& path);

// A stash sub-command, optionally followed (for those that take one) by a
// stash entry written "stash@{N}" or "N"; nullopt for anything else.
std::optional<Args> StashArgs(const std::vector<std::string>& words);

// git's reset modes, taken bare ("hard") or in git's own option form
// ("--hard"); nullopt for anything else.
std::optional<std::string> ResetMode(std::string word);

GitResult ResetToHead(Runner& runner, const std::string& folder, const std::string& mode);

GitResult RestorePath(Runner& runner, const std::string& folder, bool staged,
                      const std::string& path);

inline constexpr std::chrono::milliseconds kCommitDiffTimeLimit{30000};

// One file's patch in the commit `ref`.
GitResult ShowCommitFile(Runner& runner, const std::string& folder, const std::string& ref,
                         const std::string& file);

// The files the commit changed with their line counts; nullopt when git
// fails.
std::optional<std::vector<FileChange>> ShowCommitFiles(Runner& runner, const std::string& folder,
                                                       const std::string& ref);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_WORK_TREE_COMMANDS_H_

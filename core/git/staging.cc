#include "core/git/staging.h"

#include "core/git/repo_queries.h"
#include "core/git/work_tree_entry.h"

namespace quillon::git {
namespace {

// Only "git knows no such tracked path" sends a deletion to the disk. Any
// other failure (a time-out, a locked or broken index) says nothing about
// whether the path is tracked, and deleting it could lose committed work.
bool NothingTracked(const GitResult& test) {
  // ls-files exits 1 only for a path that matched nothing; its message may
  // be in the user's language, so the status alone decides.
  if (test.code == 1) return true;
  // No repository, or no folder at all: nothing can be tracked there.
  return test.code == 128 && (test.stderr_text.find("not a git repository") != std::string::npos ||
                              test.stderr_text.find("cannot change to") != std::string::npos);
}

}  // namespace

GitResult StageFiles(Runner& runner, const std::string& folder,
                     const std::vector<std::string>& paths) {
  if (paths.empty()) return runner.Run({"add", "-A"}, folder);
  Args args = {"add", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  return runner.Run(args, folder);
}

Status CommitStaged(Runner& runner, const std::string& folder, const std::string& message,
                    GitResult* run) {
  if (message.empty()) return Status::InvalidArgument("Commit message required");
  *run = runner.Run({"commit", "-m", message}, folder);
  if (run->ok) return Status::OK();
  return Status::Error(
      FailureText(*run, "Commit failed (exit code " + std::to_string(run->code) + ")"));
}

Status DeletePath(Runner& runner, const std::string& folder, const std::string& filepath) {
  if (filepath.empty()) return Status::InvalidArgument("File path required");
  std::string target;
  const EntryPlace place = LocateEntry(folder, filepath, &target);
  if (place == EntryPlace::kOutside) {
    return Status::InvalidArgument("Path is outside the repository: " + filepath);
  }
  if (place == EntryPlace::kGitFolder) {
    return Status::InvalidArgument("Refusing to delete inside .git: " + filepath);
  }
  // Literal pathspecs: "*.txt" names the file called that, not every match.
  const GitResult test =
      runner.Run({"--literal-pathspecs", "ls-files", "--error-unmatch", "--", filepath}, folder);
  GitResult outcome;
  if (test.ok) {
    outcome = runner.Run({"--literal-pathspecs", "rm", "-f", "--", filepath}, folder);
  } else if (NothingTracked(test)) {
    std::string error;
    const RemoveResult removed = RemoveEntry(target, &error);
    if (removed == RemoveResult::kMissing) return Status::NotFound("File not found: " + filepath);
    if (removed == RemoveResult::kFailed) return Status::Error(error);
    return Status::OK();
  } else {
    outcome = test;
  }
  if (!outcome.ok) return Status::Error(FailureText(outcome, "Delete failed"));
  return Status::OK();
}

}  // namespace quillon::git

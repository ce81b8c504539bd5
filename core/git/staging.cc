#include "core/git/staging.h"

#include "core/base/strings.h"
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

// git commit's answer when nothing is staged: status 1, the explanation
// on standard output (git's messages are in English for the routes).
bool NothingToCommit(const GitResult& run) {
  if (run.code != 1 || !text::StripCSpace(run.stderr_text).empty()) return false;
  for (const char* said :
       {"nothing to commit", "nothing added to commit", "no changes added to commit"}) {
    if (run.stdout_text.find(said) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Result<GitResult> StageFiles(Runner& runner, const std::string& folder,
                             const std::vector<std::string>& paths) {
  if (paths.empty()) return runner.Run({"add", "-A"}, folder);
  // The paths go to git in a file, one after another ended by NULs: any
  // number of them, of any length (a command line holds neither), and none
  // read as an option.
  std::string list;
  for (const std::string& path : paths) {
    if (path.find('\0') != std::string::npos) {
      return Status::InvalidArgument("Path must not hold a NUL character");
    }
    list += path;
    list.push_back('\0');
  }
  Result<ArgumentFile> file = ArgumentFile::Write("paths", list);
  if (!file.ok()) return file.status();
  return runner.Run({"add", "--pathspec-from-file=" + file->path(), "--pathspec-file-nul"}, folder);
}

Status CommitStaged(Runner& runner, const std::string& folder, const std::string& message,
                    GitResult* run) {
  if (message.empty()) return Status::InvalidArgument("Commit message required");
  if (message.find('\0') != std::string::npos) {
    return Status::InvalidArgument("Commit message must not hold a NUL character");
  }
  // The message goes to git in a file: a command line holds at most 128
  // KiB per argument. Without an editor git cleans a message read from a
  // file exactly as one given with -m (white space only; "#" lines stay).
  Result<ArgumentFile> file = ArgumentFile::Write("message", message);
  if (!file.ok()) return file.status();
  *run = runner.Run({"commit", "-F", file->path()}, folder);
  if (run->ok) return Status::OK();
  // Nothing staged is the user's state, refused like an empty message, not
  // a failure of the server's.
  if (NothingToCommit(*run)) return Status::InvalidArgument(FailureText(*run, "Nothing to commit"));
  return Status::Error(
      FailureText(*run, "Commit failed (exit code " + std::to_string(run->code) + ")"));
}

Status DeletePath(Runner& runner, const std::string& folder, const std::string& filepath) {
  if (filepath.empty()) return Status::InvalidArgument("File path required");
  if (Status usable = CheckArgumentText("File path", filepath); !usable.ok()) return usable;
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

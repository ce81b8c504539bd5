#include "core/git/work_tree_commands.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/base/path_contain.h"
#include "core/base/strings.h"
#include "core/git/workspace_bounds.h"

namespace quillon::git {

namespace {

// A diff or show answers git's plain patch text whatever the display
// settings of the user or the repository say (color.ui=always,
// diff.noprefix, diff.mnemonicPrefix, diff.relative): no colour codes, the
// a/ and b/ prefixes, every path from the top of the work tree, a
// submodule as its two commits (diff.submodule=log or diff has git go into
// every folder a commit or HEAD names as a submodule, one the index no longer
// holds included, and read that repository's configuration; the read guard
// asks only about the index's submodules). Options on the command line
// outrank every configuration file, and each is read by git 2.30 too.
void AddPlainDiffOptions(Args* args) {
  args->insert(args->end(), {"--no-color", "--src-prefix=a/", "--dst-prefix=b/", "--no-relative",
                             "--submodule=short"});
}

// The same for a commit shown with its patch: the standard header too,
// whatever format.pretty, log.decorate, log.abbrevCommit, log.date or
// log.showSignature say, and in UTF-8 whatever i18n.logOutputEncoding says
// (to UTF-16 git prints no header at all).
void AddPlainShowOptions(Args* args) {
  AddPlainDiffOptions(args);
  args->insert(args->end(), {"--pretty=medium", "--no-decorate", "--no-abbrev-commit",
                             "--date=default", "--no-show-signature", "--encoding=UTF-8"});
}

}  // namespace
namespace {

// "stash@{N}" or "N", N of one to nine digits.
bool IsStashEntry(std::string_view word) {
  constexpr std::string_view kPrefix = "stash@{";
  if (word.substr(0, kPrefix.size()) == kPrefix && word.size() > kPrefix.size() + 1 &&
      word.back() == '}') {
    word = word.substr(kPrefix.size(), word.size() - kPrefix.size() - 1);
  }
  return word.size() <= 9 && text::AllAsciiDigits(word);
}

}  // namespace

namespace {

// What a read's diff needs so that no diff program of the repository's
// runs (read_guard.h).
void AddGuardOptions(const ReadGuard& guard, Args* args) {
  if (guard.no_ext_diff) args->push_back("--no-ext-diff");
  if (guard.no_textconv) args->push_back("--no-textconv");
  if (!guard.ignore_submodules.empty())
    args->push_back("--ignore-submodules=" + guard.ignore_submodules);
}

}  // namespace

StatusRead ReadStatus(Runner& runner, const std::string& folder, const std::string& root) {
  StatusRead read;
  // A git that takes a bare repository it finds (before 2.38) would read
  // that one's settings and index in the status run itself (a filter it
  // names would run): where git finds the repository is asked first, unless
  // no folder at or above this one can be a git folder (none holds HEAD),
  // so that a poll stays one git process there too.
  if (!runner.RefusesFoundBareRepositories() &&
      MayStandInGitFolder(folder, IsWithin(root, folder))) {
    const std::optional<RepoPlace> place = FindRepoPlace(runner, folder);
    if (place && !PlaceInsideRoot(*place, root)) {
      read.outside = true;
      return read;
    }
    if (!place || FoundAsBareRepository(*place, folder)) {
      read.not_a_repo = true;
      return read;
    }
  }
  Args status_args = {"-c", "core.quotePath=false", "status", "--porcelain", "-b"};
  if (const ReadGuard guard = runner.ReadGuardFor(folder); !guard.ignore_submodules.empty())
    status_args.push_back("--ignore-submodules=" + guard.ignore_submodules);
  LocatedRun status = runner.RunLocated(status_args, folder);
  if (!status.told) status.place = ReadRepoPlace(runner.Run(RepoPlaceArgs(), folder), folder);
  if (!status.place) {
    read.not_a_repo = true;
    return read;
  }
  if (!PlaceInsideRoot(*status.place, root)) {
    read.outside = true;
    return read;
  }
  read.run = std::move(status.run);
  if (read.run.ok) read.report = ParseStatus(read.run.stdout_text);
  return read;
}

LogRead ReadLog(Runner& runner, const std::string& folder, const LogPage& page) {
  LogRead read;
  Args args = {"log", "-n", std::to_string(page.count), "--skip", std::to_string(page.offset)};
  // kLogFormatOptions holds two plain words.
  const std::string_view options = kLogFormatOptions;
  const size_t blank = options.find(' ');
  args.emplace_back(options.substr(0, blank));
  args.emplace_back(options.substr(blank + 1));
  // Names and subjects in UTF-8 whatever i18n.logOutputEncoding says (to
  // UTF-16 every field would be split at its NUL bytes).
  args.emplace_back("--encoding=UTF-8");
  read.run = runner.Run(args, folder);
  if (read.run.ok) read.commits = ParseLog(read.run.stdout_text);
  return read;
}

BranchRead ReadBranches(Runner& runner, const std::string& folder) {
  BranchRead read;
  // Colour and columns stay off even when the user's configuration asks
  // for them always (color.ui, column.ui): one branch a line, as read.
  read.run = runner.Run({"branch", "-a", "--no-color", "--no-column"}, folder);
  if (read.run.ok) read.list = ParseBranches(read.run.stdout_text);
  return read;
}

GitResult DiffWorkTree(Runner& runner, const std::string& folder, bool staged,
                       const std::string& path) {
  // An empty context line keeps its leading blank (diff.suppressBlankEmpty
  // has no command-line option of its own).
  Args args = {"-c", "core.quotePath=false", "-c", "diff.suppressBlankEmpty=false", "diff"};
  AddGuardOptions(runner.ReadGuardFor(folder), &args);
  AddPlainDiffOptions(&args);
  if (staged) args.push_back("--cached");
  if (!path.empty()) {
    args.push_back("--");
    args.push_back(path);
  }
  return runner.Run(args, folder);
}

std::optional<Args> StashArgs(const std::vector<std::string>& words) {
  if (words.empty() || words.size() > 2) return std::nullopt;
  static constexpr std::array<std::string_view, 7> kActions = {"push",  "list", "clear", "pop",
                                                               "apply", "drop", "show"};
  if (std::find(kActions.begin(), kActions.end(), words[0]) == kActions.end()) return std::nullopt;
  // The reply's text has no colour codes whatever color.ui, color.diff
  // (the shown diff and its stat) or color.status (the status a pop or
  // apply prints) say.
  Args args = {"-c", "color.ui=never",     "-c",    "color.diff=never",
               "-c", "color.status=never", "stash", words[0]};
  if (words.size() == 1) return args;
  const bool takes_entry =
      words[0] == "pop" || words[0] == "apply" || words[0] == "drop" || words[0] == "show";
  if (!takes_entry || !IsStashEntry(words[1])) return std::nullopt;
  args.push_back(words[1]);
  return args;
}

std::optional<std::string> ResetMode(std::string word) {
  if (word.rfind("--", 0) == 0) word.erase(0, 2);
  for (const char* known : {"soft", "mixed", "hard", "merge", "keep"}) {
    if (word == known) return word;
  }
  return std::nullopt;
}

GitResult ResetToHead(Runner& runner, const std::string& folder, const std::string& mode) {
  // The "--" keeps a file called HEAD in the work tree from making the
  // revision ambiguous.
  return runner.Run({"reset", "--" + mode, "HEAD", "--"}, folder);
}

GitResult RestorePath(Runner& runner, const std::string& folder, bool staged,
                      const std::string& path) {
  Args args = {"restore"};
  if (staged) args.push_back("--staged");
  if (!path.empty()) {
    args.push_back("--");
    args.push_back(path);
  }
  return runner.Run(args, folder);
}

GitResult ShowCommitFile(Runner& runner, const std::string& folder, const std::string& ref,
                         const std::string& file) {
  Args args = {"-c", "core.quotePath=false", "-c", "diff.suppressBlankEmpty=false", "show"};
  AddGuardOptions(runner.ReadGuardFor(folder), &args);
  AddPlainShowOptions(&args);
  args.insert(args.end(), {"--end-of-options", ref, "--", file});
  return runner.Run(args, folder, kCommitDiffTimeLimit);
}

std::optional<std::vector<FileChange>> ShowCommitFiles(Runner& runner, const std::string& folder,
                                                       const std::string& ref) {
  // Exact counts and whole paths: --numstat counts added and deleted lines
  // separately, and -z prints every path unshortened and unquoted.
  // Every path from the top of the work tree, whatever diff.relative says.
  Args args = {"show", "--numstat", "-z", "--format=", "--no-relative"};
  AddGuardOptions(runner.ReadGuardFor(folder), &args);
  args.insert(args.end(), {"--end-of-options", ref, "--"});
  const GitResult run = runner.Run(args, folder, kCommitDiffTimeLimit);
  if (!run.ok) return std::nullopt;
  return ParseNumstat(run.stdout_text);
}

}  // namespace quillon::git

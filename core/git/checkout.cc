#include "core/git/checkout.h"

#include <utility>

#include "core/git/repo_queries.h"
#include "core/git/url_credentials.h"

namespace quillon::git {

Result<GitResult> CheckoutBranch(Runner& runner, const std::string& folder,
                                 const std::string& branch) {
  if (branch.empty()) return Status::InvalidArgument("Branch name required");
  if (auto refusal = OptionLikeName(branch, "branch")) return Status::InvalidArgument(*refusal);
  if (Status usable = CheckArgumentText("Branch name", branch); !usable.ok()) return usable;
  GitResult run = runner.Run({"checkout", branch, "--"}, folder);
  if (!run.ok) return Status::Error(MaskUrlCredentials(run.stderr_text));
  return run;
}

Result<GitResult> TrackBranch(Runner& runner, const TrackRequest& request) {
  const std::string branch =
      request.branch.empty() ? CurrentBranch(runner, request.folder) : request.branch;
  if (branch.empty()) return Status::InvalidArgument("Could not detect current branch");
  if (auto refusal = OptionLikeName(branch, "branch")) return Status::InvalidArgument(*refusal);
  if (auto refusal = OptionLikeName(request.remote, "remote"))
    return Status::InvalidArgument(*refusal);
  const std::string upstream = request.remote + "/" + branch;
  for (const auto& [what, text] :
       {std::pair<const char*, const std::string&>{"Branch name", branch},
        {"Remote name", request.remote},
        {"Upstream branch name", upstream}}) {
    if (Status usable = CheckArgumentText(what, text); !usable.ok()) return usable;
  }
  return runner.Run({"branch", "--set-upstream-to=" + upstream, "--end-of-options", branch},
                    request.folder);
}

Result<GitResult> CheckoutCommit(Runner& runner, const CommitCheckoutRequest& request) {
  if (request.ref.empty()) return Status::InvalidArgument("Commit ref required");
  // checkout and reset read a leading dash as an option whatever precedes
  // it, so such a value is refused rather than passed on.
  if (request.ref.front() == '-') return Status::InvalidArgument("Invalid commit ref");
  if (Status usable = CheckArgumentText("Commit ref", request.ref); !usable.ok()) return usable;
  if (Status usable = CheckArgumentText("File path", request.filepath); !usable.ok()) return usable;
  Args args;
  if (!request.filepath.empty()) {
    args = {"checkout", request.ref, "--", request.filepath};
  } else if (request.mode == CheckoutMode::kResetHard) {
    args = {"reset", "--hard", request.ref, "--"};
  } else {
    // The trailing "--" makes git take the value as a commit only: a value
    // that happens to name a file must not discard that file's changes.
    args = {"checkout", request.ref, "--"};
  }
  GitResult run = runner.Run(args, request.folder, kCheckoutTimeLimit);
  if (!run.ok) {
    return Status::Error(run.stderr_text.empty() ? "Operation failed"
                                                 : MaskUrlCredentials(run.stderr_text));
  }
  return run;
}

}  // namespace quillon::git

#include "core/git/push_pull.h"

#include "core/git/repo_queries.h"
#include "core/git/url_credentials.h"

namespace quillon::git {
namespace {

// Remote and branch as operands: the remote is left out when empty (git then
// uses the branch's upstream), and each is refused when git could read it as
// an option or as a refspec that forces or renames.
// A remote given as a URL with credentials: the URL without them, and the
// credential, which goes to git through its environment.
struct RemoteOperand {
  std::string text;
  std::optional<HttpCredential> credential;
};

RemoteOperand SplitCredential(const std::string& remote) {
  std::optional<HttpCredential> credential = CredentialOf(remote);
  if (!credential) return RemoteOperand{remote, std::nullopt};
  return RemoteOperand{StripUrlUserInfo(remote), std::move(credential)};
}

GitResult RunSync(Runner& runner, const Args& args, const std::string& folder, const RemoteOperand& remote) {
  return remote.credential ? runner.RunWithCredential(args, folder, kSyncTimeLimit, *remote.credential)
                           : runner.Run(args, folder, kSyncTimeLimit);
}

Result<Args> Operands(const std::string& remote, const std::optional<std::string>& branch) {
  if (auto refusal = OptionLikeName(remote, "remote")) return Status::InvalidArgument(*refusal);
  if (branch) {
    if (auto refusal = OptionLikeName(*branch, "branch")) return Status::InvalidArgument(*refusal);
    if (branch->empty() || branch->front() == '+' || branch->find(':') != std::string::npos) {
      return Status::InvalidArgument("Invalid branch name: " + *branch);
    }
  }
  Args operands;
  if (!remote.empty()) operands.push_back(remote);
  if (branch) operands.push_back(*branch);
  return operands;
}

bool AuthFailed(const GitResult& run) {
  return !run.ok && IsAuthFailure(run.stdout_text, run.stderr_text);
}

}  // namespace

Result<SyncOutcome> Push(Runner& runner, const PushRequest& request) {
  SyncOutcome outcome;
  const std::string branch =
      request.branch.empty() ? CurrentBranch(runner, request.folder) : request.branch;
  if (branch.empty()) {
    outcome.no_branch = true;
    return outcome;
  }
  Result<Args> operands = Operands(request.remote, branch);
  if (!operands.ok()) return operands.status();
  Args args = {"push"};
  if (request.force) {
    args.push_back("--force");
  } else if (request.set_upstream) {
    args.push_back("-u");
  }
  args.push_back("--end-of-options");
  const RemoteOperand remote = SplitCredential(request.remote);
  if (!request.remote.empty()) (*operands)[0] = remote.text;
  args.insert(args.end(), operands->begin(), operands->end());
  outcome.run = RunSync(runner, args, request.folder, remote);
  outcome.auth_failed = AuthFailed(outcome.run);
  return outcome;
}

PullStrategy ParsePullStrategy(std::string_view word) {
  if (word == "rebase") return PullStrategy::kRebase;
  if (word == "ff-only") return PullStrategy::kFastForwardOnly;
  if (word == "merge") return PullStrategy::kMerge;
  return PullStrategy::kDefault;
}

Result<SyncOutcome> Pull(Runner& runner, const PullRequest& request) {
  Result<Args> operands = Operands(request.remote, request.branch);
  if (!operands.ok()) return operands.status();
  // git pull hands its operands on to fetch without --end-of-options, so the
  // refusal above is what keeps them from being read as options.
  Args args = {"pull"};
  switch (request.strategy) {
    case PullStrategy::kRebase: args.push_back("--rebase"); break;
    case PullStrategy::kFastForwardOnly: args.push_back("--ff-only"); break;
    case PullStrategy::kMerge: args.push_back("--no-rebase"); break;
    case PullStrategy::kDefault: break;
  }
  if (request.allow_unrelated_histories) args.push_back("--allow-unrelated-histories");
  const RemoteOperand remote = SplitCredential(request.remote);
  if (!request.remote.empty()) (*operands)[0] = remote.text;
  args.insert(args.end(), operands->begin(), operands->end());
  SyncOutcome outcome;
  outcome.run = RunSync(runner, args, request.folder, remote);
  outcome.flags = ReadPullOutput(outcome.run.ok, outcome.run.stdout_text, outcome.run.stderr_text);
  outcome.auth_failed = AuthFailed(outcome.run);
  if (!outcome.run.ok && !outcome.flags.has_conflicts) {
    const GitResult status = runner.Run({"status", "--porcelain"}, request.folder);
    if (status.ok && HasUnmergedEntry(status.stdout_text)) outcome.flags.has_conflicts = true;
  }
  return outcome;
}

}  // namespace quillon::git

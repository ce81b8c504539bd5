#include "core/git/push_pull.h"

#include <algorithm>

#include "core/git/repo_queries.h"
#include "core/git/url_credentials.h"
#include "core/git/url_rewrites.h"

namespace quillon::git {
namespace {

// Where the push or pull connects, and how git gets there with nothing
// secret on a command line (url_rewrites.h): a remote given as a URL goes
// to git without its credentials, which travel beside it; every URL git
// would reach with credentials in it (stored in the remote, or written in
// by a rule of the user's) is mapped to the same URL without them. With no
// remote named, git's own choice of remote is followed.
struct Connection {
  std::string operand;  // the remote operand to hand git ("" for none)
  ConnectPlan plan;
};

Result<Connection> Connect(Runner& runner, const std::string& folder, const std::string& remote,
                           bool push) {
  Connection connection;
  if (Status usable = CheckUrlForGit(remote); !usable.ok()) return usable;
  Result<UrlForGit> operand = PrepareUrl(remote);
  if (!operand.ok()) return operand.status();
  connection.operand = remote.empty() ? std::string() : operand->url;
  const GitResult listed = runner.Run(RemoteSettingsArgs(), folder);
  // Nothing configured is a listing that fails without output.
  const RemoteSettings settings = ParseRemoteSettings(listed.ok ? listed.stdout_text : "");
  const std::string target = remote.empty()
                                 ? DefaultRemote(settings, CurrentBranch(runner, folder), push)
                                 : connection.operand;
  Result<ConnectPlan> plan = PlanConnection(settings, target, operand->credential, push);
  if (!plan.ok()) return plan.status();
  connection.plan = std::move(*plan);
  return connection;
}

GitResult RunSync(Runner& runner, const Args& args, const std::string& folder,
                  const Credentials& credentials) {
  return runner.RunWithCredentials(args, folder, kSyncTimeLimit, credentials);
}

// Remote and branch as operands: the remote is left out when empty (git then
// uses the branch's upstream), and each is refused when git could read it as
// an option or as a refspec that forces or renames.
Result<Args> Operands(const std::string& remote, const std::optional<std::string>& branch) {
  if (auto refusal = OptionLikeName(remote, "remote")) return Status::InvalidArgument(*refusal);
  if (branch) {
    if (auto refusal = OptionLikeName(*branch, "branch")) return Status::InvalidArgument(*refusal);
    if (branch->empty() || branch->front() == '+' || branch->find(':') != std::string::npos) {
      return Status::InvalidArgument("Invalid branch name: " + *branch);
    }
  }
  if (Status usable = CheckArgumentText("Remote", remote); !usable.ok()) return usable;
  if (branch) {
    if (Status usable = CheckArgumentText("Branch name", *branch); !usable.ok()) return usable;
  }
  Args operands;
  if (!remote.empty()) operands.push_back(remote);
  if (branch) operands.push_back(*branch);
  return operands;
}

bool AuthFailed(const GitResult& run) {
  return !run.ok && IsAuthFailure(run.stdout_text, run.stderr_text);
}

// The host whose refusal git reports ("fatal: Authentication failed for
// 'http://h2/r.git/'"): of a push to several URLs, the one that refused;
// `planned` when git names none.
std::string RefusingHost(const GitResult& run, const std::string& planned) {
  static constexpr std::string_view kFailedFor = "Authentication failed for '";
  const std::string_view err = run.stderr_text;
  const size_t at = err.rfind(kFailedFor);
  if (at == std::string_view::npos) return planned;
  const std::string_view rest = err.substr(at + kFailedFor.size());
  const size_t end = rest.find('\'');
  if (end == std::string_view::npos) return planned;
  const std::string host = UrlHost(rest.substr(0, end));
  return host.empty() ? planned : host;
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
  // A submodule's connection would go with its own URL, credentials and
  // all, outside this plan: pull and push never enter submodules.
  Args args = {"push", "--recurse-submodules=no"};
  if (request.force) {
    args.push_back("--force");
  } else if (request.set_upstream) {
    args.push_back("-u");
  }
  args.push_back("--end-of-options");
  Result<Connection> connection = Connect(runner, request.folder, request.remote, true);
  if (!connection.ok()) return connection.status();
  if (!request.remote.empty()) (*operands)[0] = connection->operand;
  args.insert(args.end(), operands->begin(), operands->end());
  outcome.run = RunSync(runner, args, request.folder, connection->plan.credentials);
  outcome.auth_failed = AuthFailed(outcome.run);
  outcome.host = RefusingHost(outcome.run, connection->plan.host);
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
  Args args = {"pull", "--no-recurse-submodules"};
  switch (request.strategy) {
    case PullStrategy::kRebase:
      args.push_back("--rebase");
      break;
    case PullStrategy::kFastForwardOnly:
      args.push_back("--ff-only");
      break;
    case PullStrategy::kMerge:
      args.push_back("--no-rebase");
      break;
    case PullStrategy::kDefault:
      break;
  }
  if (request.allow_unrelated_histories) args.push_back("--allow-unrelated-histories");
  Result<Connection> connection = Connect(runner, request.folder, request.remote, false);
  if (!connection.ok()) return connection.status();
  if (!request.remote.empty()) (*operands)[0] = connection->operand;
  args.insert(args.end(), operands->begin(), operands->end());
  SyncOutcome outcome;
  outcome.run = RunSync(runner, args, request.folder, connection->plan.credentials);
  outcome.host = RefusingHost(outcome.run, connection->plan.host);
  outcome.flags = ReadPullOutput(outcome.run.ok, outcome.run.stdout_text, outcome.run.stderr_text);
  outcome.auth_failed = AuthFailed(outcome.run);
  if (!outcome.run.ok && !outcome.flags.has_conflicts) {
    const GitResult status = runner.Run({"status", "--porcelain"}, request.folder);
    if (status.ok && HasUnmergedEntry(status.stdout_text)) outcome.flags.has_conflicts = true;
  }
  return outcome;
}

}  // namespace quillon::git

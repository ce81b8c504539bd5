#include "core/git/push_pull.h"

#include <algorithm>

#include "core/git/git_remote.h"

#include "core/git/repo_queries.h"
#include "core/git/url_credentials.h"

namespace quillon::git {
namespace {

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

bool SameCredential(const HttpCredential& a, const HttpCredential& b) {
  return a.host == b.host && a.username == b.username && a.password == b.password;
}

// The credentials of a push or pull. A remote the request gives as a URL
// brings its own. A token stored in a configured remote's URL would reach
// the command line of git's transport helper (every user can read it): git
// is told to use each such URL without its credentials, and the credential
// of the remote the request names is handed beside the command line; with
// no remote named (git takes the branch's upstream) it is handed when all
// stored URLs carry the same one.
Credentials SyncCredentials(Runner& runner, const std::string& folder, const std::string& remote,
                            const RemoteOperand& operand, bool push) {
  Credentials credentials;
  credentials.credential = operand.credential;
  const GitResult listed = runner.Run(RemoteUrlSettingsArgs(), folder);
  if (!listed.ok) return credentials;  // nothing configured
  const std::vector<RemoteUrlSetting> settings = ParseRemoteUrlSettings(listed.stdout_text);
  std::vector<HttpCredential> stored;
  for (const RemoteUrlSetting& setting : settings) {
    const std::optional<HttpCredential> credential = CredentialOf(setting.url);
    if (!credential) continue;
    if (std::find(credentials.stored_urls.begin(), credentials.stored_urls.end(), setting.url) ==
        credentials.stored_urls.end()) {
      credentials.stored_urls.push_back(setting.url);
    }
    if (std::none_of(stored.begin(), stored.end(),
                     [&](const HttpCredential& c) { return SameCredential(c, *credential); })) {
      stored.push_back(*credential);
    }
  }
  if (credentials.credential || stored.empty()) return credentials;
  if (remote.empty()) {
    if (stored.size() == 1) credentials.credential = stored.front();
    return credentials;
  }
  // A push goes to the remote's push URL when it has one; a pull fetches
  // from its first URL.
  const RemoteUrlSetting* chosen = nullptr;
  for (const bool want_push : {true, false}) {
    if (want_push && !push) continue;
    for (const RemoteUrlSetting& setting : settings) {
      if (setting.remote == remote && setting.push == want_push) {
        chosen = &setting;
        break;
      }
    }
    if (chosen) break;
  }
  if (chosen) credentials.credential = CredentialOf(chosen->url);
  return credentials;
}

GitResult RunSync(Runner& runner, const Args& args, const std::string& folder,
                  const Credentials& credentials) {
  if (!credentials.credential && credentials.stored_urls.empty())
    return runner.Run(args, folder, kSyncTimeLimit);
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
  const Credentials credentials =
      SyncCredentials(runner, request.folder, request.remote, remote, true);
  outcome.run = RunSync(runner, args, request.folder, credentials);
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
  const RemoteOperand remote = SplitCredential(request.remote);
  if (!request.remote.empty()) (*operands)[0] = remote.text;
  args.insert(args.end(), operands->begin(), operands->end());
  SyncOutcome outcome;
  const Credentials credentials =
      SyncCredentials(runner, request.folder, request.remote, remote, false);
  outcome.run = RunSync(runner, args, request.folder, credentials);
  outcome.flags = ReadPullOutput(outcome.run.ok, outcome.run.stdout_text, outcome.run.stderr_text);
  outcome.auth_failed = AuthFailed(outcome.run);
  if (!outcome.run.ok && !outcome.flags.has_conflicts) {
    const GitResult status = runner.Run({"status", "--porcelain"}, request.folder);
    if (status.ok && HasUnmergedEntry(status.stdout_text)) outcome.flags.has_conflicts = true;
  }
  return outcome;
}

}  // namespace quillon::git

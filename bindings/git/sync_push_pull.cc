// POST /api/git/push and /api/git/pull, and `_is_auth_failure`, which both
// use to tell refused credentials from other failures.
#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"
#include "bindings/git/sync_routes.h"
#include "core/git/git_pull.h"
#include "core/git/url_credentials.h"

namespace quillon::git_bind {
namespace {

constexpr char kReauthHint[] = "Token may be expired or revoked. Please re-authorize via GitHub OAuth.";

std::string TextOrEmpty(py::handle result, const char* key) {
  py::object value = result.attr("get")(key);
  return glue::Truthy(value) ? value.cast<std::string>() : std::string();
}

bool IsAuthFailureOf(py::object result) {
  if (!glue::Truthy(result)) return false;
  return IsAuthFailure(TextOrEmpty(result, "stdout"), TextOrEmpty(result, "stderr"));
}

struct Credentials {
  py::object token = py::str("");
  py::object auth_method = py::str("");
};

// The stored token (handed to the runner, which leaves credentials to the
// helper) and how it was obtained; an unreadable configuration is reported
// and counts as none.
Credentials ReadCredentials(py::handle module, const char* tag) {
  Credentials creds;
  try {
    py::object config = module.attr("load_config")();
    creds.token = config.attr("get")("github_token", "");
    creds.auth_method = config.attr("get")("github_auth_method", "");
  } catch (py::error_already_set& e) {
    py::print(std::string("[") + tag + "] Warning: load_config failed: " +
              py::str(e.value()).cast<std::string>());
    creds = Credentials();
  }
  return creds;
}

struct AuthRun {
  py::object result;  // the GitResult as the runner returned it
  GitCall call;
};

AuthRun RunWithAuth(py::handle module, const std::string& args, const std::string& folder,
                    const Credentials& creds) {
  AuthRun run;
  run.result = module.attr("git_cmd_with_auth")(args, py::arg("cwd") = folder,
                                                py::arg("token") = creds.token,
                                                py::arg("timeout") = 120);
  run.call = ReadGitCall(run.result);
  return run;
}

bool CallIsAuthFailure(py::handle module, const AuthRun& run) {
  return glue::Truthy(module.attr("_is_auth_failure")(run.result));
}

// Remote and branch as operands: the remote is left out when empty (git then
// uses the branch's upstream), and each is refused when git could read it as
// an option or as a refspec that forces or renames.
std::optional<std::string> Operands(py::handle module, const std::string& remote,
                                    const std::optional<std::string>& branch, std::string* out) {
  if (auto refusal = OptionLikeName(remote, "remote")) return refusal;
  if (branch) {
    if (auto refusal = OptionLikeName(*branch, "branch")) return refusal;
    if (branch->front() == '+' || branch->find(':') != std::string::npos) {
      return "Invalid branch name: " + *branch;
    }
  }
  out->clear();
  if (!remote.empty()) *out += Quote(module, remote);
  if (branch) {
    if (!out->empty()) *out += ' ';
    *out += Quote(module, *branch);
  }
  return std::nullopt;
}

py::object GitPush(py::handle module) {
  py::object body = ReadBody(module, BodyForm::kStrict);
  py::object remote_value = Member(body, "remote", "origin");
  py::object branch_value = Member(body, "branch", "");
  const bool set_upstream = glue::Truthy(Member(body, "set_upstream", py::bool_(false)));
  const bool force = glue::Truthy(Member(body, "force", py::bool_(false)));
  const std::string folder = CallResolveCwd(module);
  const std::string branch = RequestedOrCurrentBranch(module, branch_value, folder);
  if (branch.empty()) {
    py::dict reply;
    reply["ok"] = false;
    reply["stdout"] = "";
    reply["stderr"] =
        "No branch specified and could not detect current branch. Please provide a branch name.";
    return glue::Reply(module, reply, 400);
  }
  const std::string remote = RequireText(remote_value, "remote");
  std::string operands;
  if (auto refusal = Operands(module, remote, branch, &operands)) {
    return ErrorReply(module, *refusal, 400);
  }
  const Credentials creds = ReadCredentials(module, "git/push");
  const char* prefix = force ? "push --force" : set_upstream ? "push -u" : "push";
  const AuthRun run =
      RunWithAuth(module, std::string(prefix) + " --end-of-options " + operands, folder, creds);
  py::dict reply;
  reply["ok"] = run.call.ok;
  reply["stdout"] = MaskUrlCredentials(run.call.out);
  reply["stderr"] = MaskUrlCredentials(run.call.err);
  if (!run.call.ok && CallIsAuthFailure(module, run)) {
    py::print("[git/push] auth failed with current token; frontend should re-trigger OAuth");
    reply["auth_failed"] = true;
    reply["auth_method"] = creds.auth_method;
    reply["hint"] = kReauthHint;
  }
  return glue::Reply(module, reply);
}

const char* StrategyOption(py::handle strategy) {
  if (!py::isinstance<py::str>(strategy)) return "";
  const std::string name = strategy.cast<std::string>();
  if (name == "rebase") return " --rebase";
  if (name == "ff-only") return " --ff-only";
  if (name == "merge") return " --no-rebase";
  return "";
}

py::object GitPull(py::handle module) {
  py::object body = ReadBody(module, BodyForm::kStrict);
  py::object remote_value = Member(body, "remote", "origin");
  py::object branch_value = Member(body, "branch", "");
  py::object strategy = Member(body, "strategy", "");
  const std::string folder = CallResolveCwd(module);
  const std::string remote = RequireText(remote_value, "remote");
  std::optional<std::string> branch;
  if (glue::Truthy(branch_value)) branch = RequireText(branch_value, "branch");
  const bool unrelated = glue::Truthy(Member(body, "allow_unrelated_histories", py::bool_(false)));
  std::string operands;
  if (auto refusal = Operands(module, remote, branch, &operands)) {
    return ErrorReply(module, *refusal, 400);
  }
  const Credentials creds = ReadCredentials(module, "git/pull");
  // git pull hands its operands on to fetch without --end-of-options, so the
  // refusal above is what keeps them from being read as options.
  std::string args = std::string("pull") + StrategyOption(strategy);
  if (unrelated) args += " --allow-unrelated-histories";
  if (!operands.empty()) args += " " + operands;
  const AuthRun run = RunWithAuth(module, args, folder, creds);
  PullFlags flags;
  {
    py::gil_scoped_release unlocked;
    flags = ReadPullOutput(run.call.ok, run.call.out, run.call.err);
  }
  const bool auth_failed = !run.call.ok && CallIsAuthFailure(module, run);
  if (!run.call.ok && !flags.has_conflicts) {
    const GitCall status = CallGitCmd(module, "status --porcelain", folder);
    if (status.ok && HasUnmergedEntry(status.out)) flags.has_conflicts = true;
  }
  py::dict reply;
  reply["ok"] = run.call.ok;
  reply["stdout"] = MaskUrlCredentials(run.call.out);
  reply["stderr"] = MaskUrlCredentials(run.call.err);
  reply["has_conflicts"] = flags.has_conflicts;
  reply["needs_reconcile"] = flags.needs_reconcile;
  reply["auth_failed"] = auth_failed;
  reply["auth_method"] = auth_failed ? creds.auth_method : py::object(py::str(""));
  reply["hint"] = auth_failed ? kReauthHint : "";
  reply["no_remote"] = flags.no_remote;
  reply["already_up_to_date"] = flags.already_up_to_date;
  reply["rebase_conflict"] = flags.rebase_conflict;
  reply["unrelated_histories"] = flags.unrelated_histories;
  return glue::Reply(module, reply);
}

}  // namespace

void DefinePushPullRoutes(py::module_& module) {
  module.def("_is_auth_failure", &IsAuthFailureOf, py::arg("result"));
  DefineHandler(module, "git_push", GitPush);
  DefineHandler(module, "git_pull", GitPull);
}

}  // namespace quillon::git_bind

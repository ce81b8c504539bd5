// POST /api/git/push and /api/git/pull, and `_is_auth_failure`, which tells
// refused credentials from other failures.
//
// Safety: the token never reaches git from here (git asks the credential
// helper); credentials in URLs are masked in every reply.
#include "bindings/common/host_config.h"
#include "bindings/git/git_module.h"
#include "core/base/strings.h"
#include "core/git/push_pull.h"
#include "core/git/url_credentials.h"

namespace quillon::git_bind {
namespace {

constexpr char kReauthHint[] =
    "Token may be expired or revoked. Please re-authorize via GitHub OAuth.";

// The GitHub sign-in renews only GitHub's token: another host's refusal
// names that host.
std::string AuthHint(const std::string& host) {
  if (host.empty() || text::AsciiLower(host) == "github.com") return kReauthHint;
  return "The credentials for " + host +
         " were refused: check the user name and password or token in the remote's URL or in "
         "your git credential helper.";
}

std::string TextOrEmpty(py::handle result, const char* key) {
  py::object value = result.attr("get")(key);
  return glue::Truthy(value) ? value.cast<std::string>() : std::string();
}

bool IsAuthFailureOf(py::object result) {
  if (!glue::Truthy(result)) return false;
  return git::IsAuthFailure(TextOrEmpty(result, "stdout"), TextOrEmpty(result, "stderr"));
}

// How the stored token was obtained; an unreadable configuration is
// reported and counts as none.
std::string AuthMethod(py::handle module, const char* tag) {
  try {
    return glue::ReadHostConfig(module, glue::Unreadable::kRaise).github_auth_method;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::print(std::string("[") + tag +
              "] Warning: load_config failed: " + py::str(e.value()).cast<std::string>());
    return std::string();
  }
}

// A member that must be text when present (null included); `fallback` when
// absent.
std::string PresentText(glue::RequestReader& in, const char* name, const char* fallback) {
  if (!in.Has(name)) return fallback;
  std::optional<std::string> text = in.OptText(name);
  if (!text) in.Fail(std::string(name) + " must be text");
  return text.value_or("");
}

// The branch member: text when set, "" when absent or empty.
std::string BranchMember(glue::RequestReader& in) {
  return in.Truthy("branch") ? PresentText(in, "branch", "") : std::string();
}

void AddRun(py::dict& reply, const git::GitResult& run) {
  reply["ok"] = run.ok;
  reply["stdout"] = git::MaskUrlCredentials(run.stdout_text);
  reply["stderr"] = git::MaskUrlCredentials(run.stderr_text);
}

}  // namespace

py::object GitPush(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module, /*object_required=*/true);
  git::PushRequest request;
  request.remote = PresentText(in, "remote", "origin");
  request.branch = BranchMember(in);
  request.set_upstream = in.Truthy("set_upstream");
  request.force = in.Truthy("force");
  if (!in.ok()) return Rejected(module, in);
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &request.folder, &turn))
    return *refused;
  const std::string auth_method = AuthMethod(module, "git/push");
  const Result<git::SyncOutcome> outcome =
      RunFlow(module, [&](git::Runner& runner) { return git::Push(runner, request); });
  if (!outcome.ok()) return glue::StatusReply(module, outcome.status());
  py::dict reply;
  if (outcome->no_branch) {
    reply["ok"] = false;
    reply["stdout"] = "";
    reply["stderr"] =
        "No branch specified and could not detect current branch. Please provide a branch name.";
    // Not the shared {"error"} shape: the text is in "stderr", as a failed push reports it.
    return glue::Reply(module, reply, 400);
  }
  AddRun(reply, outcome->run);
  if (outcome->auth_failed) {
    py::print("[git/push] auth failed with current token; frontend should re-trigger OAuth");
    reply["auth_failed"] = true;
    reply["auth_method"] = glue::ConfigStr(auth_method);
    reply["hint"] = AuthHint(outcome->host);
  }
  return glue::Reply(module, reply);
}

py::object GitPull(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module, /*object_required=*/true);
  git::PullRequest request;
  request.remote = PresentText(in, "remote", "origin");
  if (in.Truthy("branch")) request.branch = PresentText(in, "branch", "");
  // Anything but one of the known words is git's default, as before.
  if (std::optional<std::string> word = glue::Utf8(in.Raw("strategy"))) {
    request.strategy = git::ParsePullStrategy(*word);
  }
  request.allow_unrelated_histories = in.Truthy("allow_unrelated_histories");
  if (!in.ok()) return Rejected(module, in);
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &request.folder, &turn))
    return *refused;
  const std::string auth_method = AuthMethod(module, "git/pull");
  const Result<git::SyncOutcome> outcome =
      RunFlow(module, [&](git::Runner& runner) { return git::Pull(runner, request); });
  if (!outcome.ok()) return glue::StatusReply(module, outcome.status());
  py::dict reply;
  AddRun(reply, outcome->run);
  const git::PullFlags& flags = outcome->flags;
  reply["has_conflicts"] = flags.has_conflicts;
  reply["needs_reconcile"] = flags.needs_reconcile;
  reply["auth_failed"] = outcome->auth_failed;
  reply["auth_method"] = glue::ConfigStr(outcome->auth_failed ? auth_method : std::string());
  reply["hint"] = outcome->auth_failed ? AuthHint(outcome->host) : std::string();
  reply["no_remote"] = flags.no_remote;
  reply["already_up_to_date"] = flags.already_up_to_date;
  reply["rebase_conflict"] = flags.rebase_conflict;
  reply["unrelated_histories"] = flags.unrelated_histories;
  return glue::Reply(module, reply);
}

void DefineAuthFailureFunction(py::module_& module) {
  module.def("_is_auth_failure", &IsAuthFailureOf, py::arg("result"));
}

}  // namespace quillon::git_bind

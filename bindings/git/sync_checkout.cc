// POST /api/git/checkout (switch branches) and POST /api/git/branch-track
// (set a branch's upstream).
#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"
#include "bindings/git/sync_routes.h"
#include "core/git/url_credentials.h"

namespace quillon::git_bind {
namespace {

py::object GitCheckout(py::handle module) {
  // The body is read strictly, and an empty or missing "branch" ends the request with 400 before
  // anything else runs.
  py::object body = ReadBody(module, BodyForm::kStrict);
  py::object value = Member(body, "branch", "");
  if (!glue::Truthy(value)) return ErrorReply(module, "Branch name required", 400);
  const std::string branch = RequireText(value, "branch");
  // A result from OptionLikeName is a refusal message; it ends the request with 400 before git is
  // called with that name.
  if (auto refusal = OptionLikeName(branch, "branch")) return ErrorReply(module, *refusal, 400);
  const std::string folder = CallResolveCwd(module);
  // The "--" makes git take the name as a branch (or commit), never as a
  // path to restore over the user's edits.
  const GitCall run = CallGitCmd(module, "checkout " + Quote(module, branch) + " --", folder);
  if (!run.ok) return ErrorReply(module, MaskUrlCredentials(run.err), 500);
  py::dict reply;
  reply["ok"] = true;
  return glue::Reply(module, reply);
}

py::object GitBranchTrack(py::handle module) {
  // A missing "remote" means origin. RequestedOrCurrentBranch works from the requested value and
  // the folder, and an empty result gives 400.
  py::object body = ReadBody(module, BodyForm::kEmptyAsDict);
  py::object branch_value = Member(body, "branch", "");
  py::object remote_value = Member(body, "remote", "origin");
  const std::string folder = CallResolveCwd(module);
  const std::string branch = RequestedOrCurrentBranch(module, branch_value, folder);
  if (branch.empty()) return ErrorReply(module, "Could not detect current branch", 400);
  const std::string remote = RequireText(remote_value, "remote");
  if (auto refusal = OptionLikeName(branch, "branch")) return ErrorReply(module, *refusal, 400);
  if (auto refusal = OptionLikeName(remote, "remote")) return ErrorReply(module, *refusal, 400);
  // For branch "dev" and remote "origin", the parts are "origin/dev" and "dev", each quoted by
  // Quote. --end-of-options makes git take the last operand as a name even if it starts with a
  // dash.
  const std::string args = "branch --set-upstream-to=" + Quote(module, remote + "/" + branch) +
                           " --end-of-options " + Quote(module, branch);
  const GitCall run = CallGitCmd(module, args, folder);
  py::dict reply;
  // A git failure still gets a normal reply, with ok false and both streams masked. On success,
  // stdout goes out as it is and only stderr is masked.
  if (!run.ok) {
    reply["ok"] = false;
    reply["error"] = MaskUrlCredentials(run.err);
    reply["stdout"] = MaskUrlCredentials(run.out);
  } else {
    reply["ok"] = true;
    reply["stdout"] = run.out;
    reply["stderr"] = MaskUrlCredentials(run.err);
  }
  return glue::Reply(module, reply);
}

}  // namespace

void DefineCheckoutRoutes(py::module_& module) {
  DefineHandler(module, "git_checkout", GitCheckout);
  DefineHandler(module, "git_branch_track", GitBranchTrack);
}

}  // namespace quillon::git_bind

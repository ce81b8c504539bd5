// routes.git: the git blueprint. Loading binds the host's names, creates
// `bp`, defines the module's functions and registers the routes of the
// table below, in its order; it runs no git and touches no file.
//
// Safety: every handler named here reads its whole request before any
// effect; all but init go through the host's handle_error.
#include <pybind11/pybind11.h>

#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"

namespace quillon::git_bind {
namespace {

// The route table, in registration order.
const glue::Route kRoutes[] = {
    {"POST", "/api/git/init", "git_init", GitInit, false},
    {"GET", "/api/git/status", "git_status", GitStatus, true},
    {"GET", "/api/git/log", "git_log", GitLog, true},
    {"GET", "/api/git/branch", "git_branch", GitBranch, true},
    {"POST", "/api/git/checkout", "git_checkout", GitCheckout, true},
    {"POST", "/api/git/branch-track", "git_branch_track", GitBranchTrack, true},
    {"POST", "/api/git/add", "git_add", GitAdd, true},
    {"POST", "/api/git/commit", "git_commit", GitCommit, true},
    {"POST", "/api/git/delete-file", "git_delete_file", GitDeleteFile, true},
    {"POST", "/api/git/refresh-auth", "git_refresh_auth", GitRefreshAuth, true},
    {"POST", "/api/git/push", "git_push", GitPush, true},
    {"POST", "/api/git/pull", "git_pull", GitPull, true},
    {"GET", "/api/git/conflicts", "git_conflicts", GitConflicts, true},
    {"POST", "/api/git/conflict-resolve", "git_conflict_resolve", GitConflictResolve, true},
    {"POST", "/api/git/merge-complete", "git_merge_complete", GitMergeComplete, true},
    {"POST", "/api/git/merge-abort", "git_merge_abort", GitMergeAbort, true},
    {"GET", "/api/git/merge-state", "git_merge_state", GitMergeState, true},
    {"POST", "/api/git/clone", "git_clone", GitClone, true},
    {"GET", "/api/git/remote", "git_remote", GitRemote, true},
    {"POST", "/api/git/remote-add", "git_remote_add", GitRemoteAdd, true},
    {"GET", "/api/git/diff", "git_diff", GitDiff, true},
    {"POST", "/api/git/stash", "git_stash", GitStash, true},
    {"POST", "/api/git/reset", "git_reset", GitReset, true},
    {"POST", "/api/git/restore", "git_restore", GitRestore, true},
    {"GET", "/api/git/commit-diff", "git_commit_diff", GitCommitDiff, true},
    {"POST", "/api/git/checkout-commit", "git_checkout_commit", GitCheckoutCommit, true},
    {"POST", "/api/git/github/auth/start", "github_auth_start", GithubAuthStart, true},
    {"POST", "/api/git/github/auth/poll", "github_auth_poll", GithubAuthPoll, true},
    {"GET", "/api/git/github/auth/status", "github_auth_status", GithubAuthStatus, true},
    {"GET", "/api/git/github/user/repos", "github_user_public_repos", GithubUserPublicRepos, true},
    {"GET", "/api/git/github/repos", "github_list_repos", GithubListRepos, true},
};

}  // namespace

void Load(py::module_& module) {
  glue::BindFlask(module);
  glue::BindFromUtils(module, {"handle_error", "load_config", "save_config", "WORKSPACE",
                               "shlex_quote", "IS_WINDOWS"});
  glue::MakeBlueprint(module, "git");
  DefineRunnerFunctions(module);
  DefineCredentialFunctions(module);
  DefineAuthFailureFunction(module);
  DefineConflictFunctions(module);
  DefineGithubSignIn(module);
  glue::RegisterRoutes(module, kRoutes);
  // A server killed while git ran leaves that run's private settings (a
  // URL's token among them) behind: the next start removes them.
  glue::WithoutGil([] { return git::RemoveLeftoverPrivateFiles(); });
  // Callers read this route's documentation (the wrapper carries it).
  module.attr("git_remote_add").attr("__doc__") =
      "Add or update a remote for the current repository.";
}

}  // namespace quillon::git_bind

PYBIND11_MODULE(git, m) { quillon::git_bind::Load(m); }

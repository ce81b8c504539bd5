// routes.git: the git blueprint. Loading binds the host's names, creates
// `bp`, defines the module's functions and registers every route whose
// handler exists, in the order of the table below; it runs no git and
// touches no file.
#include <pybind11/pybind11.h>

#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"
#include "bindings/git/github_signin.h"

namespace quillon::git_bind {
namespace {

// The route table, in registration order.
const glue::RouteSpec kRoutes[] = {
    {"POST", "/api/git/init", "git_init", false},
    {"GET", "/api/git/status", "git_status", true},
    {"GET", "/api/git/log", "git_log", true},
    {"GET", "/api/git/branch", "git_branch", true},
    {"POST", "/api/git/checkout", "git_checkout", true},
    {"POST", "/api/git/branch-track", "git_branch_track", true},
    {"POST", "/api/git/add", "git_add", true},
    {"POST", "/api/git/commit", "git_commit", true},
    {"POST", "/api/git/delete-file", "git_delete_file", true},
    {"POST", "/api/git/refresh-auth", "git_refresh_auth", true},
    {"POST", "/api/git/push", "git_push", true},
    {"POST", "/api/git/pull", "git_pull", true},
    {"GET", "/api/git/conflicts", "git_conflicts", true},
    {"POST", "/api/git/conflict-resolve", "git_conflict_resolve", true},
    {"POST", "/api/git/merge-complete", "git_merge_complete", true},
    {"POST", "/api/git/merge-abort", "git_merge_abort", true},
    {"GET", "/api/git/merge-state", "git_merge_state", true},
    {"POST", "/api/git/clone", "git_clone", true},
    {"GET", "/api/git/remote", "git_remote", true},
    {"POST", "/api/git/remote-add", "git_remote_add", true},
    {"GET", "/api/git/diff", "git_diff", true},
    {"POST", "/api/git/stash", "git_stash", true},
    {"POST", "/api/git/reset", "git_reset", true},
    {"POST", "/api/git/restore", "git_restore", true},
    {"GET", "/api/git/commit-diff", "git_commit_diff", true},
    {"POST", "/api/git/checkout-commit", "git_checkout_commit", true},
    {"POST", "/api/git/github/auth/start", "github_auth_start", true},
    {"POST", "/api/git/github/auth/poll", "github_auth_poll", true},
    {"GET", "/api/git/github/auth/status", "github_auth_status", true},
    {"GET", "/api/git/github/user/repos", "github_user_public_repos", true},
    {"GET", "/api/git/github/repos", "github_list_repos", true},
};

}  // namespace

void Load(py::module_& module) {
  glue::BindFlask(module);
  glue::BindFromUtils(module,
                      {"handle_error", "load_config", "save_config", "WORKSPACE", "shlex_quote",
                       "IS_WINDOWS"});
  glue::MakeBlueprint(module, "git");
  DefineRunner(module);
  DefineStatusRoutes(module);
  DefineBranchAndSyncRoutes(module);
  DefineConflictRoutes(module);
  DefineCloneAndDiffRoutes(module);
  DefineGithubSignIn(module);
  DefineHandler(module, "git_refresh_auth", GitRefreshAuth);
  DefineHandler(module, "github_auth_start", GithubAuthStart);
  DefineHandler(module, "github_auth_poll", GithubAuthPoll);
  DefineHandler(module, "github_auth_status", GithubAuthStatus);
  DefineHandler(module, "github_user_public_repos", GithubUserPublicRepos);
  DefineHandler(module, "github_list_repos", GithubListRepos);
  glue::RegisterDefinedRoutes(module, kRoutes);
}

}  // namespace quillon::git_bind

PYBIND11_MODULE(git, m) { quillon::git_bind::Load(m); }

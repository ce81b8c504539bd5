// The one internal header of the routes.git extension module: the runner
// the core's git flows call back into, the module functions every handler
// uses, and the handlers the route table (module.cc) names.
//
// Safety: handlers read their whole request before any effect; the core
// runs with the GIL released and takes it back only inside ModuleRunner.
#ifndef QUILLON_BINDINGS_GIT_GIT_MODULE_H_
#define QUILLON_BINDINGS_GIT_GIT_MODULE_H_

#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/common/flask_glue.h"
#include "bindings/common/request.h"
#include "core/git/git_runner.h"
#include "core/git/git_version.h"
#include "core/git/read_guard.h"
#include "core/git/repo_turns.h"

namespace quillon::git_bind {

namespace py = pybind11;

// Whether a route only reads. The git children of one that does run none
// of the repository's own commands (its fsmonitor, its hooks): a read must
// never run what a cloned or unpacked repository brought along.
enum class Access { kReadOnly, kMayWrite };

// Where a request works, read and resolved once (WorkFolder) and handed on
// to its git runs: the workspace as configured and its canonical form.
struct RequestPlace {
  std::string workspace;
  std::string root;
  // The git PATH named when the request began (its version checked then).
  git::FoundGit git;
};

// The core's Runner as this module provides it: each run calls the
// module's current `git_cmd` (tests and hosts replace it, and a replaced
// runner must see every call), with the arguments turned into the quoted
// text fragment `git_cmd` takes. Called without the GIL; takes it for the
// call. Whatever the Python side raises is kept, every later run fails at
// once, and Reraise() raises it once the core has returned.
class ModuleRunner final : public git::Runner {
 public:
  // With the GIL held. With `request`, its git runs take the workspace
  // from there instead of reading the configuration again.
  explicit ModuleRunner(py::handle module, Access access = Access::kMayWrite,
                        const RequestPlace* request = nullptr);
  git::GitResult Run(const git::Args& args, const std::string& folder,
                     git::TimeLimit limit = std::nullopt) override;
  // The credentials travel to the module's own git_cmd beside the call (the
  // fragment `git_cmd` takes has no room for them, and must not hold them):
  // they are set for this thread around the call and added to git's
  // environment by git_cmd, as is the read-only configuration. A replaced
  // git_cmd that does not call the real one simply runs without them.
  git::GitResult RunWithCredentials(const git::Args& args, const std::string& folder,
                                    git::TimeLimit limit,
                                    const git::Credentials& credentials) override;
  // Asks the module's own git_cmd to read git's setup trace of the run; a
  // replaced git_cmd that does not call the real one tells nothing.
  git::LocatedRun RunLocated(const git::Args& args, const std::string& folder,
                             git::TimeLimit limit = std::nullopt) override;
  // Whether the git on PATH refuses a bare repository it finds (asked
  // when the runner is made; a git whose version is unknown counts as not).
  bool RefusesFoundBareRepositories() override { return refuses_found_bare_; }
  // A read runner's guard for `folder` (worked out at its first run there,
  // read_guard.h): its settings go to every git run of this runner there.
  git::ReadGuard ReadGuardFor(const std::string& folder) override;
  // With the GIL held: raises what a run raised, if anything.
  void Reraise();

 private:
  git::GitResult Call(const git::Args& args, const std::string& folder, git::TimeLimit limit,
                      const git::Credentials* credentials, git::LocatedRun* located);

  // The guard of a read in `folder` (nullptr for a runner that may write,
  // and while the guard itself is being worked out).
  const git::ReadGuard* Guard(const std::string& folder);

  py::handle module_;
  Access access_;
  const RequestPlace* request_;
  std::string home_;  // $HOME when the runner was made
  bool refuses_found_bare_ = true;
  std::exception_ptr failure_;
  std::optional<std::pair<std::string, git::ReadGuard>> guard_;
  bool guarding_ = false;
  // How long a read guard's git listing may take (GIT_LISTING_WAIT).
  std::chrono::milliseconds listing_limit_ = git::kListingTimeLimit;
};

// The git PATH names and its version (asked once per git file). With the
// GIL held; released while git is asked.
git::FoundGit CurrentGit();

// OK, or an error saying that the git on PATH is older than the routes
// support (git_version.h). With the GIL held.
Status CheckGitVersion();

// The arguments as one fragment of POSIX shell words, through the module's
// `shlex_quote`; the one place that turns arguments into text.
std::string Fragment(py::handle module, const git::Args& args);

// Runs `flow(runner)` with the GIL released, then raises whatever the
// module's runner raised meanwhile.
template <class Flow>
auto RunFlow(py::handle module, Flow&& flow, Access access = Access::kMayWrite,
             const RequestPlace* request = nullptr) {
  ModuleRunner runner(module, access, request);
  auto outcome = glue::WithoutGil([&] { return flow(runner); });
  runner.Reraise();
  return outcome;
}

// The answer to a request the reader refused: 400, as every refusal of a
// request's shape (a member of the wrong type, text that is not valid).
py::object Rejected(py::handle module, const glue::RequestReader& in);

// Calls the module's current `resolve_cwd` (replaceable like `git_cmd`).
std::string CallResolveCwd(py::handle module);

// Who confirms that the repository git finds in the folder lies inside the
// workspace: WorkFolder itself (the default), the route with its own reply
// (CheckRepository), or nobody (a route that creates the repository).
enum class RepoCheck { kHere, kByRoute, kNone };

// The request's folder as the module's `resolve_cwd` gives it, into
// *folder; but a folder the request names that lies outside the workspace
// is refused (the reply is returned) instead of being replaced by the open
// project, and so (403) is one whose repository lies outside the workspace.
// Before anything, a git older than the routes support is named (500).
// With `place`, where git found the repository (kHere only) goes there.
// With `request`, the workspace read and resolved for it goes there (for
// RunFlow), so that no run of the request reads or resolves it again.
std::optional<py::object> WorkFolder(py::handle module, std::string* folder,
                                     RepoCheck check = RepoCheck::kHere,
                                     std::optional<git::RepoPlace>* place = nullptr,
                                     RequestPlace* request = nullptr);

// OK unless git finds, in `folder`, a repository with its work tree or git
// folders outside the workspace (permission denied, "Repository is outside
// the workspace"). Runs git read-only.
Status CheckRepository(py::handle module, const std::string& folder,
                       std::optional<git::RepoPlace>* place = nullptr,
                       const RequestPlace* request = nullptr);

// A route that changes a repository holds its turn on it for the whole
// request (core/git/repo_turns.h).
struct WriteTurn {
  std::optional<git::RepoTurns::Turn> held;
};

// Seconds a write waits for its turn (GIT_WRITE_WAIT, the shared timer
// rule) before it is answered 409 "busy".
inline constexpr double kWriteWaitSeconds = 30;

// WorkFolder, then the turn on the folder's repository into *turn (the GIL
// released while waiting); 409 with git::kRepositoryBusy when it does not
// come in time.
std::optional<py::object> WriteFolder(py::handle module, std::string* folder, WriteTurn* turn,
                                      RepoCheck check = RepoCheck::kHere,
                                      std::optional<git::RepoPlace>* place = nullptr);

// CheckRepository in the shape of the conflict and merge routes: nullopt
// when the repository may be acted on, else 200 {"ok": false, "error"}.
std::optional<py::object> RepositoryRefusedOkFalse(py::handle module, const std::string& folder);

// The workspace root as configured (configuration `workspace`, else the
// module's WORKSPACE).
std::string WorkspaceRoot(py::handle module);

// A path (str or path-like) as the file system takes it (os.fsencode): a
// folder name that is not UTF-8 comes back as its own bytes, never as a
// cast error.
std::string FsPath(py::handle path);

// Text (UTF-8) as a Python str; byte sequences that are not UTF-8, such as
// lone surrogates carried through, pass unchanged ("surrogatepass").
py::str PyText(std::string_view text);
py::list TextList(const std::vector<std::string>& items);

// A line on standard output, flushed (the module's progress lines).
void Say(const std::string& line);

// The message of a Python error, as str(error) gives it.
std::string ErrorText(py::error_already_set& e);

// Where what a removal takes away is kept: the private file the undo step
// names. OpenKeeper runs with the GIL held (it makes the folder); Keep and
// Withdraw do not need it. Keep puts `commands` (what puts a removed
// credential setting back) before what the file holds, so running it top
// down undoes the newest removal first, and answers why it could not: a
// removal that cannot be kept is not made. Withdraw takes them out again
// (while the file still begins with them) when the removal failed after all.
struct Keeper {
  std::string path;
  Status failure;  // the folder could not be made
  Status Keep(const std::string& commands) const;
  void Withdraw(const std::string& commands) const;
};
Keeper OpenKeeper();

// Keeps one file edit: Hook() is the BeforeReplace of that edit of `path`
// (as the user names the file: a link stays one), which keeps the commands
// giving back the file as it was (github::RestoreEdit), refusing the edit
// with NotKept when they cannot be kept; Settle(result of the edit) takes
// them back when the file was not replaced after all.
class KeptEdit {
 public:
  KeptEdit(const Keeper& keeper, std::string path) : keeper_(keeper), path_(std::move(path)) {}
  Status Keep(std::string_view before, std::string_view after);
  std::function<Status(std::string_view, std::string_view)> Hook() {
    return [this](std::string_view before, std::string_view after) { return Keep(before, after); };
  }
  void Settle(const Status& edited) const {
    if (!edited.ok() && !commands_.empty()) keeper_.Withdraw(commands_);
  }
  // Why the commands could not be kept (OK while they could, or were not asked).
  const Status& not_kept() const { return not_kept_; }

 private:
  const Keeper& keeper_;
  std::string path_;
  std::string commands_;  // kept, once Keep succeeded
  Status not_kept_;
};

// A configuration file git would read for the repository of `folder` (its
// ".git" entry, git folder, common folder and what they include) or, with
// `global`, at global and system scope, that is no regular file (a FIFO an
// archive planted): git would wait on it forever. "" when there is none.
// Looked at without waiting and without running git.
std::string IrregularConfigFile(const std::string& folder, bool global);

// The warning ending for such a file: "<file> is not a regular file (git
// would wait on it), so a token may remain".
std::string IrregularConfigWarning(const std::string& file);

// While one lives (with the GIL held: one installation's sweeps of the
// global set-up and of every workspace project), a file that the sweeps
// leave alone ("an included file, not edited") is named in one warning,
// not in one per project that reads it.
class OncePerFileWarnings {
 public:
  OncePerFileWarnings();
  ~OncePerFileWarnings();
  OncePerFileWarnings(const OncePerFileWarnings&) = delete;
  OncePerFileWarnings& operator=(const OncePerFileWarnings&) = delete;

 private:
  bool outermost_;
};

// _clear_local_credential_override: removes the variables of the plain
// [credential] sections of the configuration of the repository git finds
// for `project_dir` (its work tree that very folder, inside the
// workspace), through the configuration file editor; true when some went.
bool ClearLocalCredentialOverride(py::handle module, py::object project_dir);

// The text of a refusal to remove what could not be kept.
inline std::string NotKept(const Status& why) { return "it could not be kept: " + why.message(); }

// Module functions: resolve_cwd, git_cmd, git_cmd_with_auth,
// _build_auth_git_args (runner.cc); _strip_token_from_url,
// _inject_token_to_url, _strip_embedded_tokens_from_remotes,
// _clear_stale_github_auth_rules, _setup_git_auth (credentials.cc);
// _is_auth_failure (push_pull_routes.cc); _parse_conflict_markers
// (conflict_routes.cc).
void DefineRunnerFunctions(py::module_& module);
void DefineCredentialFunctions(py::module_& module);
void DefineAuthFailureFunction(py::module_& module);
void DefineConflictFunctions(py::module_& module);

// Route handlers, each answering the current request.
py::object GitInit(py::handle module);    // init_route.cc
py::object GitStatus(py::handle module);  // history_routes.cc
py::object GitLog(py::handle module);
py::object GitBranch(py::handle module);
py::object GitCheckout(py::handle module);  // branch_routes.cc
py::object GitBranchTrack(py::handle module);
py::object GitAdd(py::handle module);  // commit_routes.cc
py::object GitCommit(py::handle module);
py::object GitDeleteFile(py::handle module);
py::object GitPush(py::handle module);  // push_pull_routes.cc
py::object GitPull(py::handle module);
py::object GitConflicts(py::handle module);  // conflict_routes.cc
py::object GitConflictResolve(py::handle module);
py::object GitMergeComplete(py::handle module);  // merge_routes.cc
py::object GitMergeAbort(py::handle module);
py::object GitMergeState(py::handle module);
py::object GitClone(py::handle module);  // clone_routes.cc
py::object GitRemote(py::handle module);
py::object GitRemoteAdd(py::handle module);
py::object GitDiff(py::handle module);  // work_tree_routes.cc
py::object GitStash(py::handle module);
py::object GitReset(py::handle module);
py::object GitRestore(py::handle module);
py::object GitCommitDiff(py::handle module);
py::object GitCheckoutCommit(py::handle module);

// GitHub sign-in and the global credential helper (github_signin.cc): the
// module state (`_github_oauth_pending`, client id, scopes, GitHub's
// addresses), the helper-installation functions, and their routes.
void DefineGithubSignIn(py::module_& module);
py::object GitRefreshAuth(py::handle module);
py::object GithubAuthStart(py::handle module);
py::object GithubAuthPoll(py::handle module);
py::object GithubAuthStatus(py::handle module);
py::object GithubUserPublicRepos(py::handle module);
py::object GithubListRepos(py::handle module);

}  // namespace quillon::git_bind

#endif  // QUILLON_BINDINGS_GIT_GIT_MODULE_H_

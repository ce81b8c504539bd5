// Pieces of the routes.git extension module, shared by its binding files.
#ifndef QUILLON_BINDINGS_GIT_GIT_MODULE_H_
#define QUILLON_BINDINGS_GIT_GIT_MODULE_H_

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "bindings/common/flask_glue.h"

namespace quillon::git_bind {

namespace py = pybind11;

using glue::DefineHandler;
using glue::ErrorReply;
using glue::Quote;

// resolve_cwd, git_cmd, git_cmd_with_auth, _build_auth_git_args.
void DefineRunner(py::module_& module);

// `value` as text; anything else raises TypeError ("<what> must be text,
// not <type>").
std::string RequireText(py::handle value, const char* what);

// The GitResult record as C++ reads it back from the Python-visible runner.
struct GitCall {
  bool ok = false;
  std::string out;
  std::string err;
  int code = -1;
};

// Reads a GitResult record (as `git_cmd` or `git_cmd_with_auth` return it).
GitCall ReadGitCall(py::handle result);

// Calls the module's current `git_cmd` (so a replaced runner is honoured)
// with cwd and, when given, timeout by keyword.
GitCall CallGitCmd(py::handle module, const std::string& args, const std::string& cwd,
                   std::optional<double> timeout = std::nullopt);

// Calls the module's current `resolve_cwd`.
std::string CallResolveCwd(py::handle module);

// Each family of handlers defines its functions as module attributes named
// as in the route table (module.cc), which then registers the routes whose
// handlers exist.
void DefineStatusRoutes(py::module_& module);         // status
void DefineBranchAndSyncRoutes(py::module_& module);  // init, log, branch, checkout, track,
                                                      // add, commit, delete-file, push, pull
void DefineConflictRoutes(py::module_& module);       // conflicts, resolve, merge-*
void DefineCloneAndDiffRoutes(py::module_& module);   // clone, remotes, diff, stash, reset,
                                                      // restore, commit diff, checkout-commit

}  // namespace quillon::git_bind

#endif  // QUILLON_BINDINGS_GIT_GIT_MODULE_H_

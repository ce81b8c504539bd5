// Clone, remotes, working-tree diff, stash, reset, restore, commit diff and
// checkout of a commit, with the credential functions clone and remote-add
// call.
#include "bindings/git/credentials.h"
#include "bindings/git/git_module.h"

namespace quillon::git_bind {

void DefineCloneAndRemoteRoutes(py::module_& module);  // clone_routes.cc
void DefineDiffRoutes(py::module_& module);            // diff_routes.cc

void DefineCloneAndDiffRoutes(py::module_& module) {
  DefineCredentialFunctions(module);
  DefineCloneAndRemoteRoutes(module);
  DefineDiffRoutes(module);
}

}  // namespace quillon::git_bind

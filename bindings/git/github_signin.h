// GitHub sign-in and the global credential helper, part of routes.git.
#ifndef QUILLON_BINDINGS_GIT_GITHUB_SIGNIN_H_
#define QUILLON_BINDINGS_GIT_GITHUB_SIGNIN_H_

#include <pybind11/pybind11.h>

#include "bindings/common/flask_glue.h"

namespace quillon::git_bind {

namespace py = pybind11;

// The module state (`_github_oauth_pending`, client id, scopes, GitHub's
// addresses) and the credential-helper functions.
void DefineGithubSignIn(py::module_& module);

// Route handlers: POST /api/git/refresh-auth, the device flow's start and
// poll, the sign-in status and the two repository lists.
py::object GitRefreshAuth(py::handle module);
py::object GithubAuthStart(py::handle module);
py::object GithubAuthPoll(py::handle module);
py::object GithubAuthStatus(py::handle module);
py::object GithubUserPublicRepos(py::handle module);
py::object GithubListRepos(py::handle module);

}  // namespace quillon::git_bind

#endif  // QUILLON_BINDINGS_GIT_GITHUB_SIGNIN_H_

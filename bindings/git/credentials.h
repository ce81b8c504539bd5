// Module functions of routes.git that keep credentials out of URLs and sweep
// stale GitHub credentials; clone and remote-add call them through the
// module's attributes.
#ifndef QUILLON_BINDINGS_GIT_CREDENTIALS_H_
#define QUILLON_BINDINGS_GIT_CREDENTIALS_H_

#include <pybind11/pybind11.h>

namespace quillon::git_bind {

// _strip_token_from_url, _inject_token_to_url,
// _strip_embedded_tokens_from_remotes, _clear_stale_github_auth_rules,
// _setup_git_auth.
void DefineCredentialFunctions(pybind11::module_& module);

}  // namespace quillon::git_bind

#endif  // QUILLON_BINDINGS_GIT_CREDENTIALS_H_

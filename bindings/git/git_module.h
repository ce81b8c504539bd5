// Pieces of the routes.git extension module, shared by its binding files.
#ifndef QUILLON_BINDINGS_GIT_GIT_MODULE_H_
#define QUILLON_BINDINGS_GIT_GIT_MODULE_H_

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace quillon::git_bind {

namespace py = pybind11;

// A route handler: given the module, answers the current request.
using Handler = py::object (*)(py::handle module);

// resolve_cwd, git_cmd, git_cmd_with_auth, _build_auth_git_args.
void DefineRunner(py::module_& module);

// The GitResult record as C++ reads it back from the Python-visible runner.
struct GitCall {
  bool ok = false;
  std::string out;
  std::string err;
  int code = -1;
};

// Calls the module's current `git_cmd` (so a replaced runner is honoured)
// with cwd and, when given, timeout by keyword.
GitCall CallGitCmd(py::handle module, const std::string& args, const std::string& cwd,
                   std::optional<double> timeout = std::nullopt);

// Calls the module's current `resolve_cwd`.
std::string CallResolveCwd(py::handle module);

// Route handlers, one per file family.
py::object GitStatus(py::handle module);

}  // namespace quillon::git_bind

#endif  // QUILLON_BINDINGS_GIT_GIT_MODULE_H_

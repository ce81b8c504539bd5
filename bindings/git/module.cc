// routes.git: the git blueprint. Loading binds the host's names, creates
// `bp`, defines the runner functions and registers every route in the order
// of the table below; it runs no git and touches no file.
#include <pybind11/pybind11.h>

#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"

namespace quillon::git_bind {
namespace {

struct Route {
  const char* method;
  const char* rule;
  const char* name;
  bool wrapped;  // through the host's handle_error
  Handler handler;
};

// The route table, in registration order.
const Route kRoutes[] = {
    {"GET", "/api/git/status", "git_status", true, GitStatus},
};

void DefineAndRegister(py::module_& module, const Route& route) {
  py::handle m = module;
  const Handler handler = route.handler;
  module.def(route.name, [m, handler]() { return handler(m); });
  glue::RegisterRoute(module, route.method, route.rule, route.name, route.wrapped);
}

}  // namespace

void Load(py::module_& module) {
  glue::BindFlask(module);
  glue::BindFromUtils(module,
                      {"handle_error", "load_config", "save_config", "WORKSPACE", "shlex_quote",
                       "IS_WINDOWS"});
  module.attr("bp") = module.attr("Blueprint")("git", module.attr("__name__"));
  DefineRunner(module);
  for (const Route& route : kRoutes) DefineAndRegister(module, route);
  module.attr("_github_oauth_pending") = py::dict();
  module.attr("GITHUB_CLIENT_ID") = "Kq7rTzW2mXbN4pLs9dVe";
  module.attr("GITHUB_SCOPES") = "repo,read:org,gist";
}

}  // namespace quillon::git_bind

PYBIND11_MODULE(git, m) { quillon::git_bind::Load(m); }

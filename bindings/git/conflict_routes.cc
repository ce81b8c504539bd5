// Placeholder until these routes are built; defines no handler, so none of
// their routes is registered.
#include "bindings/git/git_module.h"

namespace quillon::git_bind {

void DefineConflictRoutes(py::module_& module) {}

}  // namespace quillon::git_bind

// Placeholder until these routes are built; defines no handler, so none of
// their routes is registered.
#include "bindings/run/run_module.h"

namespace quillon::run_bind {

void DefinePortFunctions(py::module_& module) {}

}  // namespace quillon::run_bind

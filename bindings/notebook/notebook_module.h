// Pieces of the routes.notebook extension module shared by its files.
#ifndef QUILLON_BINDINGS_NOTEBOOK_NOTEBOOK_MODULE_H_
#define QUILLON_BINDINGS_NOTEBOOK_NOTEBOOK_MODULE_H_

#include <pybind11/pybind11.h>

#include "core/notebook/kernel_manager.h"

namespace quillon::notebook_bind {

namespace py = pybind11;

// The process-wide kernel registry (never destroyed: reader threads and
// kernels may outlive the interpreter's finalization).
notebook::KernelManager& Manager();

// The six route handlers.
py::object KernelStart(py::handle module);
py::object KernelExecute(py::handle module);
py::object KernelInterrupt(py::handle module);
py::object KernelRestart(py::handle module);
py::object KernelStop(py::handle module);
py::object KernelStatus(py::handle module);

// Module functions other than the routes: _resolve_python_bin,
// _preprocess_colab_magic, _clean_repl_output, _reap_dead_kernels,
// _kernel_pid.
void DefineKernelFunctions(py::module_& module);

// A number-valued module attribute (read when used, so a host or a test
// can change it), or `fallback` when it is missing or not a number.
double NumberAttr(py::handle module, const char* name, double fallback);

}  // namespace quillon::notebook_bind

#endif  // QUILLON_BINDINGS_NOTEBOOK_NOTEBOOK_MODULE_H_

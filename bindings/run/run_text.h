// Pieces shared by the run module's port and project bindings.
#ifndef QUILLON_BINDINGS_RUN_RUN_TEXT_H_
#define QUILLON_BINDINGS_RUN_RUN_TEXT_H_

#include <pybind11/pybind11.h>

#include <set>
#include <string>

namespace quillon::run_bind {

namespace py = pybind11;

// The UTF-8 bytes of a Python str (lone surrogates kept as their bytes);
// anything but a str raises TypeError naming `what`.
std::string StrBytes(py::handle value, const char* what);

// str(value) as UTF-8 bytes.
std::string TextOf(py::handle value);

// A new Python set holding `ports`.
py::set PortsToSet(const std::set<int>& ports);

// The IDE server's own port: QUILLON_PORT as it is now (an optional sign and
// digits, blanks around), 12345 when unset. A value that is no integer must
// not cost the user the run routes, so it counts as unset too; `announce`
// says so on standard output.
long long IdePortFromEnvironment(bool announce);

// Defines `_schedule_port_error_retry` (ports_retry.cc).
void DefinePortRetry(py::module_& module);

}  // namespace quillon::run_bind

#endif  // QUILLON_BINDINGS_RUN_RUN_TEXT_H_

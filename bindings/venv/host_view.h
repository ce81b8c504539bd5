// What the venv handlers take from the host: the configuration values and
// platform facts a flow needs, the configuration writer the flows store
// through, and the time limits tests may shorten.
//
// Safety contract: everything here runs with the GIL held, except the
// writer's methods, which are called from a flow with the GIL released and
// take it themselves. The writer holds the host's configuration lock across
// its re-read and save and changes only its own keys, so a concurrent
// change (a new GitHub token) is never lost; Python failures become Status
// values, never exceptions out of a flow.
#ifndef QUILLON_BINDINGS_VENV_HOST_VIEW_H_
#define QUILLON_BINDINGS_VENV_HOST_VIEW_H_

#include <pybind11/pybind11.h>

#include "core/venv/venv_flows.h"

namespace quillon::venv_bind {

namespace py = pybind11;

// The configuration and platform facts, read now (GIL held). Raises a
// Python error when load_config() fails, which the host's handle_error
// answers.
venv::HostView ReadHost(py::handle module);

// The module's `_TIMEOUTS` (seconds per step), read when used.
venv::Timeouts ReadTimeouts(py::handle module);
std::chrono::milliseconds ProbeTimeout(py::handle module);

// The host's IS_WINDOWS, read when used.
bool IsWindows(py::handle module);

class HostConfigWriter : public venv::ConfigWriter {
 public:
  explicit HostConfigWriter(py::handle module) : module_(module) {}
  Status StoreEnvironment(const std::string& venv_path, const std::string& project_type) override;
  Result<bool> ClearVenvPath(const std::string& expected) override;

 private:
  py::handle module_;
};

// A flow's body as the framework's reply (GIL held), with `status`. Text
// that is not UTF-8 is replaced, never a failure of the reply.
py::object JsonReply(py::handle module, const venv::Json& body, int status = 200);

// A failed flow: {"error": message} with the status the shared mapping
// gives its code, the body after `members` ({"ok": false} for creation).
py::object FailureReply(py::handle module, const Status& failure,
                        const venv::Json& members = venv::Json::object());

// Defines the module's `_TIMEOUTS` and `_config_lock`.
void DefineHostState(py::module_& module);

}  // namespace quillon::venv_bind

#endif  // QUILLON_BINDINGS_VENV_HOST_VIEW_H_

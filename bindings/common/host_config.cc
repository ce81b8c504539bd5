#include "bindings/common/host_config.h"

#include <utility>

#include "bindings/common/python_gate.h"
#include "core/base/path_contain.h"

namespace quillon::glue {
namespace {

constexpr char kNotAnObject[] = "the host configuration is not a JSON object";

// A configured workspace that is the root folder is not served; the line
// that says so comes once per value (the GIL guards it).
void TellRootRefused(const std::string& workspace, const std::string& fallback) {
  static std::string told;
  if (told == workspace) return;
  told = workspace;
  py::print(
      "[config] workspace " + workspace + " is the root folder: serving " + fallback + " instead",
      py::arg("flush") = true);
}

std::string MemberText(const py::dict& members, const char* key) {
  if (!members.contains(key)) return std::string();
  return ConfigText(members[key]).value_or(std::string());
}

py::dict Load(py::handle load_config, Unreadable on_unreadable) {
  try {
    py::object loaded = py::reinterpret_borrow<py::object>(load_config)();
    if (!PyDict_Check(loaded.ptr())) throw py::type_error(kNotAnObject);
    return py::reinterpret_steal<py::dict>(loaded.release());
  } catch (py::error_already_set& e) {
    // Only an ordinary error is the configuration's: the interpreter's own
    // exits (Ctrl-C, SystemExit) always pass.
    if (on_unreadable == Unreadable::kRaise || !e.matches(PyExc_Exception)) throw;
    return py::dict();
  }
}

}  // namespace

std::optional<std::string> ConfigText(py::handle value) {
  if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0) return std::nullopt;
  PyObject* bytes = PyUnicode_EncodeFSDefault(value.ptr());
  if (bytes == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string text(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return text;
}

py::str ConfigStr(const std::string& text) {
  PyObject* str =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (str == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(str);
}

HostConfig HostConfigOf(py::handle config, py::handle default_workspace) {
  if (!PyDict_Check(config.ptr())) throw py::type_error(kNotAnObject);
  HostConfig out;
  out.members = py::reinterpret_borrow<py::dict>(config);
  const bool has_workspace = out.members.contains("workspace");
  out.stored_workspace = has_workspace ? py::object(out.members["workspace"])
                                       : py::reinterpret_borrow<py::object>(default_workspace);
  std::optional<std::string> workspace =
      has_workspace ? ConfigText(out.members["workspace"]) : std::nullopt;
  std::string fallback = ConfigText(default_workspace).value_or(std::string());
  // Checked where it is read, not only where it is posted: a hand-edited
  // value, or a folder link later pointed at the root, would open every
  // path of the machine to every route. Resolving them reads the file
  // system: without the GIL.
  // Each resolved once, and the one used kept canonical for the reader.
  std::string fallback_real, workspace_real;
  {
    GilReleased unlocked;
    if (!fallback.empty()) fallback_real = RealPath(fallback);
    if (workspace && !workspace->empty()) workspace_real = RealPath(*workspace);
  }
  if (fallback_real == "/") throw py::value_error(kRootWorkspace);
  if (workspace_real == "/") {
    TellRootRefused(*workspace, fallback);
    workspace.reset();
  }
  out.workspace_real = workspace ? std::move(workspace_real) : std::move(fallback_real);
  out.workspace = workspace ? std::move(*workspace) : std::move(fallback);
  out.project = MemberText(out.members, "project");
  out.venv_path = MemberText(out.members, "venv_path");
  out.github_token = MemberText(out.members, "github_token");
  out.github_auth_method = MemberText(out.members, "github_auth_method");
  return out;
}

HostConfig ReadHostConfig(py::handle load_config, py::handle default_workspace,
                          Unreadable on_unreadable) {
  return HostConfigOf(Load(load_config, on_unreadable), default_workspace);
}

HostConfig ReadHostConfig(py::handle host, Unreadable on_unreadable) {
  py::object load_config = host.attr("load_config");
  return ReadHostConfig(load_config, host.attr("WORKSPACE"), on_unreadable);
}

}  // namespace quillon::glue

#include "bindings/venv/host_view.h"

#include <functional>
#include <optional>

#include "bindings/common/flask_glue.h"
#include "bindings/common/host_config.h"
#include "bindings/common/json_value.h"
#include "bindings/common/request.h"
#include "bindings/common/timers.h"
#include "core/proc/subprocess.h"

namespace quillon::venv_bind {
namespace {

// The host's functions are looked up on the module at each call, never
// captured at load, because tests (and a host that reloads utils) replace
// the module attributes.
py::dict LoadConfig(py::handle module) {
  return glue::ReadHostConfig(module, glue::Unreadable::kRaise).members;
}

void SaveConfig(py::handle module, const py::dict& config) { module.attr("save_config")(config); }

std::string DefaultCompiler(py::handle module) {
  return py::str(module.attr("get_default_compiler")()).cast<std::string>();
}

// Runs `body(config)` on a fresh copy of the stored configuration while
// holding the host's configuration lock; `body` returns whether to save.
Status WithLockedConfig(py::handle module, const std::function<bool(py::dict&)>& body,
                        bool* saved) {
  glue::GilReacquired gil;
  try {
    py::object lock = module.attr("_config_lock");
    lock.attr("acquire")();
    try {
      py::dict config = LoadConfig(module);
      const bool save = body(config);
      if (save) SaveConfig(module, config);
      if (saved) *saved = save;
    } catch (...) {
      lock.attr("release")();
      throw;
    }
    lock.attr("release")();
    return Status::OK();
  } catch (py::error_already_set& e) {
    // The failure's own text, as str(exception) reads.
    std::string text = e.what();
    try {
      text = py::str(e.value()).cast<std::string>();
    } catch (...) {
    }
    return Status::Error(text);
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

}  // namespace

venv::HostView ReadHost(py::handle module) {
  const glue::HostConfig config = glue::ReadHostConfig(module, glue::Unreadable::kRaise);
  venv::HostView host;
  host.workspace = config.workspace;
  host.project = config.project;
  host.venv_path = config.venv_path;
  // Only the list reads it, as a hint.
  if (config.members.contains("project_type")) {
    host.project_type = glue::ConfigText(config.members["project_type"]).value_or(std::string());
  }
  host.windows = IsWindows(module);
  host.default_python = DefaultCompiler(module);
  py::module_ sys = py::module_::import("sys");
  host.host_in_venv =
      py::hasattr(sys, "real_prefix") || !sys.attr("base_prefix").equal(sys.attr("prefix"));
  host.environment = proc::EnvironmentWith({});
  py::module_ utils = py::module_::import("utils");
  if (py::hasattr(utils, "CONFIG_DIR")) {
    host.creation_marks = glue::ConfigText(utils.attr("CONFIG_DIR")).value_or(std::string());
    if (!host.creation_marks.empty()) host.creation_marks += "/venv-creations";
  }
  return host;
}

bool IsWindows(py::handle module) { return glue::Truthy(module.attr("IS_WINDOWS")); }

namespace {

std::chrono::milliseconds Seconds(py::handle module, const char* key,
                                  std::chrono::milliseconds fallback) {
  py::object table = module.attr("_TIMEOUTS");
  if (!py::isinstance<py::dict>(table)) return fallback;
  py::dict dict = table.cast<py::dict>();
  if (!dict.contains(key)) return fallback;
  const py::object value = dict[key];
  const std::optional<double> seconds = glue::TimerValue(value);
  return seconds ? glue::TimerMillis(*seconds) : fallback;
}

}  // namespace

venv::Timeouts ReadTimeouts(py::handle module) {
  venv::Timeouts t;
  t.node_install = Seconds(module, "node_install", t.node_install);
  t.go_init = Seconds(module, "go_init", t.go_init);
  t.go_download = Seconds(module, "go_download", t.go_download);
  t.cargo_build = Seconds(module, "cargo_build", t.cargo_build);
  t.c_build = Seconds(module, "c_build", t.c_build);
  t.venv_create = Seconds(module, "venv_create", t.venv_create);
  t.pip_bootstrap = Seconds(module, "pip_bootstrap", t.pip_bootstrap);
  t.listing = Seconds(module, "listing", t.listing);
  return t;
}

std::chrono::milliseconds ProbeTimeout(py::handle module) {
  return Seconds(module, "probe", std::chrono::milliseconds(5000));
}

Status HostConfigWriter::StoreEnvironment(const std::string& venv_path,
                                          const std::string& project_type) {
  return WithLockedConfig(
      module_,
      [&](py::dict& config) {
        config["venv_path"] = venv_path;
        config["project_type"] = project_type;
        return true;
      },
      nullptr);
}

Result<bool> HostConfigWriter::ClearVenvPath(const std::string& expected) {
  bool saved = false;
  const Status s = WithLockedConfig(
      module_,
      [&](py::dict& config) {
        if (!config.contains("venv_path")) return false;
        std::optional<std::string> now = glue::ConfigText(config["venv_path"]);
        if (!now || *now != expected) return false;  // changed meanwhile: not ours to clear
        config["venv_path"] = "";
        return true;
      },
      &saved);
  if (!s.ok()) return s;
  return saved;
}

py::object JsonReply(py::handle module, const venv::Json& body, int status) {
  return glue::Reply(module, glue::ToPython(body), status);
}

py::object FailureReply(py::handle module, const Status& failure, const venv::Json& members) {
  venv::Json body = members;
  body["error"] = failure.message();
  return JsonReply(module, body, glue::HttpStatusOf(failure));
}

void DefineHostState(py::module_& module) {
  py::dict timeouts;
  timeouts["probe"] = 5.0;
  timeouts["node_install"] = 300.0;
  timeouts["go_init"] = 60.0;
  timeouts["go_download"] = 300.0;
  timeouts["cargo_build"] = 600.0;
  timeouts["c_build"] = 300.0;
  timeouts["venv_create"] = 120.0;
  timeouts["pip_bootstrap"] = 60.0;
  timeouts["listing"] = 30.0;
  module.attr("_TIMEOUTS") = timeouts;
  py::module_ utils = py::module_::import("utils");
  // The host's lock, so our configuration merges and its own writers
  // exclude each other; a host without one gets a lock of our own.
  module.attr("_config_lock") = py::hasattr(utils, "_config_lock")
                                    ? py::object(utils.attr("_config_lock"))
                                    : py::module_::import("threading").attr("RLock")();
}

}  // namespace quillon::venv_bind

// routes.venv: the environment panel's blueprint. Loading binds the host's
// names, creates `bp` and the module's settable state, and registers the
// five routes of the table at the bottom; it reads no configuration and
// starts no child.
//
// Safety contract: each handler reads its whole request and the host's
// values first (GIL held), refuses bad input with 400 before any effect,
// then calls one core flow with the GIL released and shapes its reply (a
// failure's status comes from the shared mapping of its code).
// Children are argument vectors run by the core; nothing a request or the
// configuration holds reaches a shell.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/common/flask_glue.h"
#include "bindings/common/host_config.h"
#include "bindings/common/request.h"
#include "bindings/venv/host_view.h"
#include "core/proc/subprocess.h"
#include "core/venv/compiler_probe.h"
#include "core/venv/venv_flows.h"
#include "core/venv/venv_paths.h"

namespace quillon::venv_bind {
namespace {

using glue::RequestReader;

// One flow call: the seams live for the call, the GIL is released once
// around it (the configuration writer takes it back while it saves).
template <class Flow>
auto RunFlow(py::handle module, Flow&& flow) {
  const venv::HostView host = ReadHost(module);
  venv::SystemRunner runner;
  HostConfigWriter writer(module);
  venv::Seams seams{runner, TheSystemClock(), writer, ReadTimeouts(module)};
  return glue::WithoutGil([&] { return flow(host, seams); });
}

py::object FlowReply(py::handle module, const Result<venv::Json>& result) {
  return result.ok() ? JsonReply(module, *result) : FailureReply(module, result.status());
}

py::object ListCompilers(py::handle module) {
  const bool windows = IsWindows(module);
  const std::chrono::milliseconds timeout = ProbeTimeout(module);
  // Taken now, while no Python code can change the environment under the
  // probe threads.
  const std::vector<std::string> environment = proc::EnvironmentWith({});
  venv::SystemRunner runner;
  const std::vector<venv::CompilerInfo> found =
      glue::WithoutGil([&] { return venv::ProbeCompilers(runner, windows, timeout, environment); });
  py::list compilers;
  for (const venv::CompilerInfo& c : found) {
    py::dict entry;
    entry["id"] = c.id;
    entry["name"] = c.name;
    entry["version"] = c.version;
    compilers.append(entry);
  }
  py::dict reply;
  reply["compilers"] = compilers;
  return glue::Reply(module, reply);
}

// A POST body's "path" member: text or absent/null. `checked`: longer than
// a path can be, it is refused as the request is read.
std::optional<std::string> ReadPath(py::handle module, py::object* rejection, bool checked = true) {
  RequestReader request = RequestReader::Body(module, /*object_required=*/true);
  std::string path = checked ? request.PathText("path") : request.Text("path");
  if (!request.ok()) {
    *rejection = request.Reject(module);
    return std::nullopt;
  }
  return path;
}

py::object CreateVenv(py::handle module) {
  py::object rejection;
  const std::optional<std::string> path = ReadPath(module, &rejection, /*checked=*/false);
  if (!path) return rejection;
  // Creation says so in its own words and shape, before anything resolves
  // the path (a name the system cannot hold).
  if (path->size() > glue::kPathTextBytes) {
    return FailureReply(module, Status::InvalidArgument("虚拟环境路径过长"),
                        venv::Json{{"ok", false}});
  }
  const Result<venv::Json> made =
      RunFlow(module, [&](const venv::HostView& host, venv::Seams& seams) {
        return venv::CreateEnvironment(host, *path, seams);
      });
  if (made.ok()) return JsonReply(module, *made);
  // Creation's failures say "ok": false as its successes say "ok": true.
  return FailureReply(module, made.status(), venv::Json{{"ok", false}});
}

py::object ListVenvs(py::handle module) {
  return FlowReply(module, RunFlow(module, [](const venv::HostView& host, venv::Seams& seams) {
                     return venv::ListEnvironments(host, seams);
                   }));
}

py::object ActivateVenv(py::handle module) {
  py::object rejection;
  const std::optional<std::string> path = ReadPath(module, &rejection);
  if (!path) return rejection;
  return FlowReply(module, RunFlow(module, [&](const venv::HostView& host, venv::Seams& seams) {
                     return venv::ActivateEnvironment(host, *path, seams);
                   }));
}

py::object ListPackages(py::handle module) {
  return JsonReply(module, RunFlow(module, [](const venv::HostView& host, venv::Seams& seams) {
                     return venv::ListPackages(host, seams);
                   }));
}

// The module's helpers, for host code and tests that call them directly.
void DefineHelpers(py::module_& module) {
  py::handle m = module;
  module.def(
      "_get_effective_base",
      [m](py::object config) -> std::string {
        const glue::HostConfig host = config.is_none()
                                          ? glue::ReadHostConfig(m, glue::Unreadable::kRaise)
                                          : glue::HostConfigOf(config, m.attr("WORKSPACE"));
        return venv::EffectiveBase(host.workspace, host.project);
      },
      py::arg("config") = py::none());
  module.def("_detect_project_type", [](const std::string& folder) {
    glue::GilReleased unlocked;
    return venv::DetectProjectType(folder);
  });
  module.def("_is_venv_dir", [](const std::string& folder) {
    glue::GilReleased unlocked;
    return venv::IsVenvDir(folder);
  });
  module.def("_paths_same", [m](py::object a, py::object b) {
    if (a.is_none() || b.is_none()) return false;
    return venv::PathsSame(a.cast<std::string>(), b.cast<std::string>(), IsWindows(m));
  });
  module.def("_scan_venv_dirs", [](const std::string& base) {
    std::vector<venv::ScanEntry> found;
    {
      glue::GilReleased unlocked;
      found = venv::ScanVenvDirs(base);
    }
    py::list out;
    for (const venv::ScanEntry& e : found) {
      py::dict entry;
      entry["path"] = e.path;
      entry["full_path"] = e.full_path;
      entry["name"] = e.name;
      out.append(entry);
    }
    return out;
  });
}

// The route table, in registration order.
const glue::Route kRoutes[] = {
    {"GET", "/api/compilers", "list_compilers", ListCompilers, true},
    {"POST", "/api/venv/create", "create_venv", CreateVenv, true},
    {"GET", "/api/venv/list", "list_venvs", ListVenvs, true},
    {"POST", "/api/venv/activate", "activate_venv", ActivateVenv, true},
    {"GET", "/api/venv/packages", "list_packages", ListPackages, true},
};

}  // namespace

void Load(py::module_& module) {
  glue::BindFlask(module);
  glue::BindFromUtils(module, {"handle_error", "load_config", "save_config", "WORKSPACE",
                               "shlex_quote", "IS_WINDOWS", "get_default_compiler"});
  glue::MakeBlueprint(module, "venv");
  module.attr("_VENV_DIR_NAMES") = py::make_tuple(".venv", "venv", "env", ".env");
  module.attr("_SKIP_DIRS") =
      py::module_::import("builtins")
          .attr("frozenset")(py::make_tuple(
              "__pycache__", ".mypy_cache", ".pytest_cache", ".ruff_cache", ".tox", "htmlcov",
              ".coverage", "node_modules", "dist", "build", ".git", ".hg", ".svn", ".vscode",
              ".idea", "AppData", "Application Data", "Program Files", "Program Files (x86)",
              "Windows", "System32", "ProgramData"));
  DefineHostState(module);
  DefineHelpers(module);
  glue::RegisterRoutes(module, kRoutes);
}

}  // namespace quillon::venv_bind

PYBIND11_MODULE(venv, m) { quillon::venv_bind::Load(m); }

// Project-type detection (GET /api/run/detect) and the npm routes
// (POST /api/run/npm-install, POST /api/run/npm-script).
//
// Safety contract: the npm routes read their whole request before acting;
// a script name is one quoted shell operand; package.json is only read.
#include <pybind11/pybind11.h>

#include <optional>

#include "bindings/common/json_value.h"
#include "bindings/common/request.h"
#include "bindings/run/run_internal.h"
#include "core/base/path_contain.h"
#include "core/run/package_json.h"
#include "core/run/project_detect.h"

namespace quillon::run_bind {
namespace {

py::list ToList(const std::vector<std::string>& items) {
  py::list list;
  for (const std::string& item : items) list.append(FsText(item));
  return list;
}

// package.json's scripts and entry points (parsed in the core); a file that
// cannot be read or parsed, or is no object, leaves the scripts empty and
// the entries found so far.
void FillNode(const run::ProjectKind& kind, py::dict* record, py::list* entries) {
  std::optional<JsonValue> pkg;
  if (kind.package_json) pkg = ParseJsonDocument(*kind.package_json);
  if (!pkg || !pkg->is_object()) {
    (*record)["scripts"] = py::dict();
    return;
  }
  const auto scripts = pkg->find("scripts");
  (*record)["scripts"] = scripts == pkg->end() ? py::object(py::dict()) : glue::ToPython(*scripts);
  const auto main = pkg->find("main");
  if (main == pkg->end()) {
    entries->append("index.js");
  } else if (JsonTruthy(*main)) {
    entries->append(glue::ToPython(*main));
  }
  for (const std::string& candidate : kind.node_candidates) {
    py::str name = FsText(candidate);
    if (!entries->contains(name)) entries->append(name);
  }
}

py::dict DetectProjectType(py::handle module, py::object project_dir) {
  py::object default_compiler = module.attr("get_default_compiler")();
  std::string folder;
  if (glue::Truthy(project_dir)) {
    folder = FsBytes(py::module_::import("os").attr("fspath")(project_dir));
  }
  run::ProjectKind kind;
  {
    glue::GilReleased nogil;
    kind = run::DetectProjectKind(folder);
  }
  if (kind.relist_failed) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, folder.c_str());
    throw py::error_already_set();
  }
  py::dict record;
  record["type"] = kind.type;
  record["label"] = kind.label;
  record["scripts"] = py::dict();
  py::list entries = ToList(kind.entry_files);
  record["entry_files"] = entries;
  if (kind.type == "python") {
    record["compiler"] = module.attr("get_default_compiler")();
  } else {
    record["compiler"] = kind.compiler.empty() ? default_compiler : py::str(kind.compiler);
  }
  if (kind.has_node) record["has_node"] = true;
  if (!kind.build_system.empty()) record["build_system"] = kind.build_system;
  if (kind.type == "node") FillNode(kind, &record, &entries);
  return record;
}

}  // namespace

py::object DetectProject(py::handle module) {
  py::str folder = FsText(ProjectFolder(ReadConfig(module)));
  py::dict record = module.attr("_detect_project_type")(folder);
  record["project_dir"] = folder;
  return glue::Reply(module, record);
}

py::object RunNpmInstall(py::handle module) {
  glue::RequestReader reader = glue::RequestReader::BodyOrEmptyWhenFalse(module);
  const bool production = reader.Truthy("production");
  if (!reader.ok()) return reader.Reject(module);
  const std::string folder = LaunchFolder(ReadConfig(module));
  py::str cwd = FsText(folder);
  const std::string pkg_path = JoinPath(folder, "package.json");
  if (!IsRegularFile(pkg_path)) {
    // Not a 404: the route exists, the project cannot do what was asked.
    return glue::StatusReply(
        module, Status::InvalidArgument("package.json not found in project directory"));
  }
  const std::string cmd = run::InstallCommand(run::ChoosePackageManager(folder), production);
  py::object proc_id = CallRunProcess(module, py::str(cmd), cwd);
  py::dict reply;
  reply["ok"] = true;
  reply["proc_id"] = proc_id;
  reply["cwd"] = cwd;
  reply["cmd"] = cmd;
  return glue::Reply(module, reply);
}

namespace {

struct ScriptRequest {
  std::string script;  // trimmed
  std::string args;    // trimmed
};

}  // namespace

py::object RunNpmScript(py::handle module) {
  glue::RequestReader reader = glue::RequestReader::BodyOrEmptyWhenFalse(module);
  ScriptRequest request;
  RequireTextWhenPresent(reader, "script", &request.script, TextUse::kCommandLine);
  RequireTextWhenPresent(reader, "args", &request.args, TextUse::kCommandLine);
  if (!reader.ok()) return reader.Reject(module);
  py::str name = py::str(request.script).attr("strip")();
  request.script = name.cast<std::string>();
  request.args = py::str(request.args).attr("strip")().cast<std::string>();
  if (request.script.empty()) {
    return glue::StatusReply(module, Status::InvalidArgument("No script name provided"));
  }
  // A name that begins with "-" would reach the package manager as an option.
  if (request.script.front() == '-') {
    return glue::StatusReply(module,
                             Status::InvalidArgument("Invalid script name: " + request.script));
  }

  const std::string folder = LaunchFolder(ReadConfig(module));
  py::str cwd = FsText(folder);
  const std::string pkg_path = JoinPath(folder, "package.json");
  const run::ScriptLookup script = glue::WithoutGil([&] {
    const Result<std::string> bytes = ReadProjectFile(pkg_path);
    return run::LookUpScript(bytes.ok() ? std::optional<std::string>(*bytes) : std::nullopt,
                             request.script);
  });
  if (!script.listed_or_unknowable) {
    return glue::StatusReply(module, Status::InvalidArgument("Script \"" + request.script +
                                                             "\" not found in package.json"));
  }
  const std::string quoted = TextOf(module.attr("shlex_quote")(name));

  run::LaunchRequest launch;
  launch.cwd = folder;
  launch.cmd =
      run::ScriptCommand(run::ChoosePackageManager(folder), request.script, quoted, request.args);
  // Ports named by the script's own text, through the module's replaceable
  // port function.
  if (script.text)
    launch.known_ports = PortsFromPython(CallExtractPorts(module, py::str(*script.text)));
  launch.pause = run::PauseRule::kOnlyWhenKilled;
  if (Status length = run::CheckCommandLength(launch.cmd); !length.ok()) {
    return glue::StatusReply(module, length);
  }
  HostLauncher launcher(module);
  const run::LaunchOutcome outcome = LaunchThroughHost(launcher, launch);
  py::dict reply;
  reply["ok"] = true;
  reply["proc_id"] = launcher.proc_id();
  reply["cwd"] = cwd;
  reply["cmd"] = launch.cmd;
  AddPortTail(reply, outcome.detected, launcher);
  return glue::Reply(module, reply);
}

void DefineProjectFunctions(py::module_& module) {
  py::handle m = module;
  module.def(
      "_detect_project_type",
      [m](py::object project_dir) { return DetectProjectType(m, project_dir); },
      py::arg("project_dir") = py::none());
}

}  // namespace quillon::run_bind

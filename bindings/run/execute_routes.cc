// Running code: POST /api/run/execute (an editor buffer or a workspace file,
// compiled where needed) and POST /api/run/shell (one shell command line),
// plus the helpers behind them: bytecode cache clean-up, the temporary
// source's extension and the compile-and-run command line.
//
// Both routes share the launch sequence: collect the ports the program will
// likely listen on, free them, start the line through the host's
// `run_process` in the working folder, and arm the one-time port-conflict
// retry. The port functions are called through the module's attributes.
#include <pybind11/stl.h>

#include "bindings/common/flask_glue.h"
#include "bindings/run/exec_internal.h"
#include "bindings/run/run_module.h"
#include "core/base/path_contain.h"
#include "core/run/port_patterns.h"
#include "core/run/run_command.h"
#include "core/base/file_io.h"
#include "core/run/run_exec_pycache.h"

namespace quillon::run_bind {
namespace {

using glue::Truthy;

constexpr char kTempSourceStem[] = ".quillon_tmp";

// Never fails its caller: a folder that is not usable text cleans nothing.
void ClearPycacheBinding(py::object directory) {
  if (!py::isinstance<py::str>(directory)) return;
  std::string folder;
  try {
    folder = directory.cast<std::string>();
  } catch (py::error_already_set&) {
    return;
  }
  py::gil_scoped_release unlocked;
  ClearPycache(folder);
}

std::string Text(py::handle value) { return py::str(value).cast<std::string>(); }

py::tuple BuildCompileAndRunCmd(py::handle module, py::object compiler, py::object source_file,
                                py::object args, py::object cwd) {
  CommandParts parts;
  parts.compiler = Text(compiler);
  // The id names one program: quoted, so it can never add shell syntax.
  parts.quoted_compiler = Quote(module, parts.compiler);
  parts.quoted_source = Quote(module, source_file);
  parts.args = Text(args);
  const std::optional<std::string> exe = TempExecutablePath(
      parts.compiler, cwd.cast<std::string>(), Truthy(module.attr("IS_WINDOWS")));
  if (exe) parts.quoted_executable = Quote(module, *exe);
  py::object second = exe ? py::object(py::str(*exe)) : py::object(py::none());
  return py::make_tuple(CompileAndRunCommand(parts), second);
}

std::string TempFileExt(py::handle compiler) {
  if (!py::isinstance<py::str>(compiler)) return ".py";
  return TempFileExtension(compiler.cast<std::string>());
}

py::object AccessDenied(py::handle module) {
  py::dict reply;
  reply["error"] = "Access denied";
  return glue::Reply(module, reply, 403);
}

// The workspace file's text for the port search (undecodable bytes
// dropped); nullopt when it cannot be read.
std::optional<py::object> SourceText(const std::string& path) {
  std::string bytes, error;
  ReadResult read;
  {
    py::gil_scoped_release unlocked;
    read = ReadRegularFile(path, &bytes, &error);
  }
  if (read != ReadResult::kRead) return std::nullopt;
  return py::bytes(bytes).attr("decode")("utf-8", "ignore");
}

py::object ExecuteCode(py::handle module) {
  py::dict body = JsonObjectBody(module);
  py::object code = body.attr("get")("code", "");
  py::object file_path = body.attr("get")("file_path", "");
  py::object compiler = body.attr("get")("compiler");
  if (!Truthy(compiler)) compiler = module.attr("get_default_compiler")();
  py::object args = body.attr("get")("args", "");

  py::dict config = LoadConfigStrict(module);
  const std::string base = LaunchFolder(module, config);
  const bool is_python = py::isinstance<py::str>(compiler) &&
                         (compiler.cast<std::string>() == "python3" ||
                          compiler.cast<std::string>() == "python");
  const bool no_venv = is_python && !Truthy(config.attr("get")("venv_path"));
  if (is_python) module.attr("_clear_pycache")(base);

  py::object source_text = code;
  py::str cmd;
  if (Truthy(file_path)) {
    if (!py::isinstance<py::str>(file_path)) throw py::type_error("file_path must be text");
    const std::string workspace = WorkspaceOf(module, config);
    const std::string requested = file_path.cast<std::string>();
    std::string target;
    bool inside;
    {
      py::gil_scoped_release unlocked;
      inside = ConfinedJoin(workspace, requested, &target);
    }
    if (!inside) return AccessDenied(module);
    if (std::optional<py::object> text = SourceText(target)) source_text = *text;
    cmd = module.attr("_build_compile_and_run_cmd")(compiler, target, args, base)[py::int_(0)];
  } else {
    const std::string tmp_file =
        JoinPath(base, kTempSourceStem + module.attr("_get_temp_file_ext")(compiler).cast<std::string>());
    if (!py::isinstance<py::str>(code)) throw py::type_error("code must be text");
    const std::string bytes = code.cast<std::string>();
    Status written;
    {
      py::gil_scoped_release unlocked;
      written = WriteWholeFile(tmp_file, bytes);
    }
    if (!written.ok()) throw py::value_error(written.message());
    cmd = module.attr("_build_compile_and_run_cmd")(compiler, tmp_file, args, base)[py::int_(0)];
  }

  py::set detected(module.attr("_extract_ports_from_code")(source_text));
  if (!py::isinstance<py::str>(args)) throw py::type_error("args must be text");
  for (int port : ExtractPortOptions(args.cast<std::string>())) detected.add(port);
  for (py::handle port : module.attr("_scan_project_for_ports")(base)) detected.add(port);

  const Launch launch = StartWithPorts(module, cmd, base, detected, /*wait_always=*/true);
  py::dict reply;
  reply["ok"] = true;
  reply["proc_id"] = launch.proc_id;
  reply["no_venv"] = no_venv;
  reply["cwd"] = base;
  AddPortTail(reply, detected, launch.killed);
  return glue::Reply(module, reply);
}

py::object ExecuteShell(py::handle module) {
  py::object body = glue::JsonBodyStrict(module);
  if (!Truthy(body)) body = py::dict();
  py::object command = body.attr("get")("command", "").attr("strip")();
  if (!Truthy(command)) {
    py::dict reply;
    reply["error"] = "No command provided";
    return glue::Reply(module, reply, 400);
  }
  py::dict config = LoadConfigStrict(module);
  const std::string base = LaunchFolder(module, config);
  py::str cmd = Truthy(module.attr("IS_WINDOWS")) ? py::str(py::str("cmd /c ").attr("__add__")(command))
                                                  : py::str(command);
  py::set detected(module.attr("_extract_ports_from_code")(command));
  for (py::handle port : module.attr("_scan_project_for_ports")(base)) detected.add(port);

  const Launch launch = StartWithPorts(module, cmd, base, detected, /*wait_always=*/false);
  py::dict reply;
  reply["ok"] = true;
  reply["proc_id"] = launch.proc_id;
  reply["cwd"] = base;
  AddPortTail(reply, detected, launch.killed);
  return glue::Reply(module, reply);
}

}  // namespace

void DefineExecuteRoutes(py::module_& module) {
  py::handle m = module;
  module.def("_clear_pycache", &ClearPycacheBinding, py::arg("directory"));
  module.def("_get_temp_file_ext", &TempFileExt, py::arg("compiler"));
  module.def(
      "_build_compile_and_run_cmd",
      [m](py::object compiler, py::object source_file, py::object args, py::object cwd) {
        return BuildCompileAndRunCmd(m, std::move(compiler), std::move(source_file),
                                     std::move(args), std::move(cwd));
      },
      py::arg("compiler"), py::arg("source_file"), py::arg("args"), py::arg("cwd"));
  DefineHandler(module, "execute_code", ExecuteCode);
  DefineHandler(module, "execute_shell", ExecuteShell);
}

}  // namespace quillon::run_bind

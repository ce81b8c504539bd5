// Running code: POST /api/run/execute (an editor buffer or a workspace file,
// compiled where needed) and POST /api/run/shell (one shell command line),
// plus the helpers behind them: bytecode cache clean-up, the temporary
// source's extension and the compile-and-run command line.
//
// Safety contract: each handler reads and checks its whole request before
// it changes anything (no bytecode cache is cleared, no temporary source
// written, no port freed for a request that is then refused); a workspace
// file outside the workspace is refused with 403. Both routes then share
// the launch sequence of core/run/launch.h through HostLauncher.
#include <pybind11/stl.h>

#include "bindings/common/request.h"
#include "bindings/run/run_internal.h"
#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/run/port_patterns.h"
#include "core/run/run_command.h"
#include "core/run/run_exec_pycache.h"

namespace quillon::run_bind {
namespace {

using glue::Truthy;

constexpr char kTempSourceStem[] = ".quillon_tmp";
constexpr unsigned kTempSourceMode = 0644;

// Never fails its caller: a folder that is not usable text cleans nothing.
void ClearPycacheBinding(py::object directory) {
  if (!py::isinstance<py::str>(directory)) return;
  std::string folder;
  try {
    folder = FsBytes(directory);
  } catch (py::error_already_set&) {
    return;
  }
  glue::GilReleased unlocked;
  run::ClearPycache(folder);
}

std::string Text(py::handle value) { return py::str(value).cast<std::string>(); }

py::tuple BuildCompileAndRunCmd(py::handle module, py::object compiler, py::object source_file,
                                py::object args, py::object cwd) {
  run::CommandParts parts;
  parts.compiler = Text(compiler);
  // The id names one program: quoted, so it can never add shell syntax.
  parts.quoted_compiler = glue::Quote(module, parts.compiler);
  parts.quoted_source = FsBytes(module.attr("shlex_quote")(source_file));
  parts.args = Text(args);
  const std::optional<std::string> exe =
      run::TempExecutablePath(parts.compiler, FsBytes(cwd), Truthy(module.attr("IS_WINDOWS")));
  if (exe) parts.quoted_executable = FsBytes(module.attr("shlex_quote")(FsText(*exe)));
  py::object second = exe ? py::object(FsText(*exe)) : py::object(py::none());
  return py::make_tuple(FsText(run::CompileAndRunCommand(parts)), second);
}

std::string TempFileExt(py::handle compiler) {
  if (!py::isinstance<py::str>(compiler)) return ".py";
  return run::TempFileExtension(compiler.cast<std::string>());
}

// The workspace file's text for the port search (undecodable bytes
// dropped); nullopt when it cannot be read.
std::optional<std::string> SourceText(const std::string& path) {
  const Result<std::string> bytes = ReadProjectFile(path);
  if (!bytes.ok()) return std::nullopt;
  return run::DropInvalidUtf8(*bytes);
}

struct ExecuteRequest {
  std::string code;
  std::optional<std::string> file_path;  // set when the request names one
  std::optional<std::string> compiler;   // unset: the host's default
  std::string args;
};

}  // namespace

void RequireTextWhenPresent(glue::RequestReader& reader, const char* name, std::string* out,
                            TextUse use) {
  if (!reader.Has(name)) return;
  if (!PyUnicode_Check(reader.Raw(name).ptr())) {
    reader.Fail(std::string(name) + " must be text");
    return;
  }
  *out = reader.Text(name);
  if (use == TextUse::kCommandLine && out->find('\0') != std::string::npos) {
    reader.Fail(std::string(name) + " must not contain a NUL character");
  }
}

py::object ExecuteCode(py::handle module) {
  glue::RequestReader reader = glue::RequestReader::Body(module, /*object_required=*/true);
  ExecuteRequest request;
  RequireTextWhenPresent(reader, "code", &request.code);
  RequireTextWhenPresent(reader, "args", &request.args, TextUse::kCommandLine);
  if (reader.Truthy("file_path")) {
    std::string file_path;
    RequireTextWhenPresent(reader, "file_path", &file_path, TextUse::kCommandLine);
    if (file_path.size() > glue::kPathTextBytes) reader.PathText("file_path");
    request.file_path = std::move(file_path);
  }
  if (reader.Truthy("compiler")) {
    std::string compiler;
    RequireTextWhenPresent(reader, "compiler", &compiler, TextUse::kCommandLine);
    request.compiler = std::move(compiler);
  }
  if (!reader.ok()) return reader.Reject(module);

  py::object compiler = request.compiler ? py::object(py::str(*request.compiler))
                                         : module.attr("get_default_compiler")();
  const glue::HostConfig config = ReadConfig(module);
  const std::string base = LaunchFolder(config);
  const bool is_python =
      py::isinstance<py::str>(compiler) &&
      (compiler.cast<std::string>() == "python3" || compiler.cast<std::string>() == "python");
  const bool no_venv = is_python && config.venv_path.empty();

  run::LaunchRequest launch;
  launch.cwd = base;
  launch.pause = run::PauseRule::kAfterEveryFreeing;
  launch.port_text = request.code;
  py::str args(request.args);
  if (request.file_path) {
    const std::string& workspace = config.workspace;
    std::string target;
    const bool inside =
        glue::WithoutGil([&] { return ConfinedJoin(workspace, *request.file_path, &target); });
    if (!inside) return glue::StatusReply(module, Status::PermissionDenied("Access denied"));
    if (is_python) module.attr("_clear_pycache")(FsText(base));
    if (std::optional<std::string> text = glue::WithoutGil([&] { return SourceText(target); })) {
      launch.port_text = std::move(*text);
    }
    launch.cmd = FsBytes(module.attr("_build_compile_and_run_cmd")(compiler, FsText(target), args,
                                                                   FsText(base))[py::int_(0)]);
  } else {
    if (is_python) module.attr("_clear_pycache")(FsText(base));
    const std::string tmp_file = JoinPath(
        base, kTempSourceStem + module.attr("_get_temp_file_ext")(compiler).cast<std::string>());
    launch.cmd = FsBytes(module.attr("_build_compile_and_run_cmd")(compiler, FsText(tmp_file), args,
                                                                   FsText(base))[py::int_(0)]);
    // A command that cannot start leaves no source file behind.
    if (Status length = run::CheckCommandLength(launch.cmd); !length.ok()) {
      return glue::StatusReply(module, length);
    }
    if (run::CommandReadsSource(Text(compiler))) {
      // Written beside and renamed over: a link planted under this name (a
      // cloned repository may carry one) is replaced, never followed.
      const Status written = glue::WithoutGil(
          [&] { return ReplaceFileAtomically(tmp_file, request.code, kTempSourceMode); });
      if (!written.ok()) throw py::value_error(written.message());
    }
  }
  launch.known_ports = run::ExtractPortOptions(request.args);

  if (Status length = run::CheckCommandLength(launch.cmd); !length.ok()) {
    return glue::StatusReply(module, length);
  }
  HostLauncher launcher(module);
  const run::LaunchOutcome outcome = LaunchThroughHost(launcher, launch);
  py::dict reply;
  reply["ok"] = true;
  reply["proc_id"] = launcher.proc_id();
  reply["no_venv"] = no_venv;
  reply["cwd"] = FsText(base);
  AddPortTail(reply, outcome.detected, launcher);
  return glue::Reply(module, reply);
}

py::object ExecuteShell(py::handle module) {
  glue::RequestReader reader = glue::RequestReader::BodyOrEmptyWhenFalse(module);
  std::string command;
  RequireTextWhenPresent(reader, "command", &command, TextUse::kCommandLine);
  if (!reader.ok()) return reader.Reject(module);
  // Python's str.strip(): the command as typed, without the blanks around it.
  py::object trimmed = py::str(command).attr("strip")();
  command = trimmed.cast<std::string>();
  if (command.empty()) {
    return glue::StatusReply(module, Status::InvalidArgument("No command provided"));
  }

  run::LaunchRequest launch;
  launch.cwd = LaunchFolder(ReadConfig(module));
  launch.cmd = Truthy(module.attr("IS_WINDOWS")) ? "cmd /c " + command : command;
  launch.port_text = command;
  launch.pause = run::PauseRule::kOnlyWhenKilled;

  if (Status length = run::CheckCommandLength(launch.cmd); !length.ok()) {
    return glue::StatusReply(module, length);
  }
  HostLauncher launcher(module);
  const run::LaunchOutcome outcome = LaunchThroughHost(launcher, launch);
  py::dict reply;
  reply["ok"] = true;
  reply["proc_id"] = launcher.proc_id();
  reply["cwd"] = FsText(launch.cwd);
  AddPortTail(reply, outcome.detected, launcher);
  return glue::Reply(module, reply);
}

void DefineExecuteFunctions(py::module_& module) {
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
}

}  // namespace quillon::run_bind

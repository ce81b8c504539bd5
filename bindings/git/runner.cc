// The folder resolver and git runner that every git route (and the run and
// conflict code) goes through.
#include <pybind11/stl.h>

#include <cmath>

#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"
#include "core/git/git_runner.h"
#include "core/base/work_folder.h"

namespace quillon::git_bind {
namespace {

using glue::Truthy;

// The request's folder: query path, query cwd, then the JSON body's path
// and cwd. Only the JSON lookup's own failures are swallowed.
py::object RequestedFolder(py::handle module) {
  std::optional<std::string> q = glue::QueryText(module, "path");
  if (q && !q->empty()) return py::str(*q);
  q = glue::QueryText(module, "cwd");
  if (q && !q->empty()) return py::str(*q);
  try {
    py::object body = glue::JsonBodyOrNone(module);
    if (!Truthy(body)) return py::str("");
    py::object path = body.attr("get")("path");
    if (Truthy(path)) return path;
    py::object cwd = body.attr("get")("cwd");
    return Truthy(cwd) ? cwd : py::object(py::str(""));
  } catch (py::error_already_set&) {
    return py::str("");
  }
}

std::string ResolveCwd(py::handle module) {
  py::dict config = glue::LoadConfigOrEmpty(module);
  py::object base = glue::ConfigGet(config, "workspace", module.attr("WORKSPACE"));
  py::object rel = RequestedFolder(module);
  WorkFolderRequest request;
  request.base = py::str(base).cast<std::string>();
  if (Truthy(rel)) {
    if (!py::isinstance<py::str>(rel)) {
      throw py::type_error("the requested folder must be text");
    }
    request.requested = rel.cast<std::string>();
  }
  py::object project = config.attr("get")("project");
  if (Truthy(project)) request.project = py::str(project).cast<std::string>();
  std::string folder;
  {
    py::gil_scoped_release unlocked;
    folder = ResolveWorkFolder(request);
  }
  return folder;
}

std::chrono::milliseconds TimeoutFrom(py::handle timeout) {
  const double seconds = py::float_(py::reinterpret_borrow<py::object>(timeout)).cast<double>();
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  if (seconds > 1e7) return std::chrono::milliseconds(static_cast<long long>(1e10));
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

py::dict GitCmd(py::handle module, const std::string& args, py::object cwd, py::object timeout) {
  // The configuration (a file read) is needed only when no folder is given.
  py::object base = Truthy(cwd) ? cwd
                                : glue::ConfigGet(glue::LoadConfigOrEmpty(module), "workspace",
                                                  module.attr("WORKSPACE"));
  if (!py::isinstance<py::str>(base)) throw py::type_error("the git folder must be text");
  GitInvocation invocation;
  invocation.folder = base.cast<std::string>();
  invocation.fragment = args;
  invocation.timeout = TimeoutFrom(timeout);
  invocation.env = GitEnvironment();
  GitResult result;
  {
    py::gil_scoped_release unlocked;
    result = RunGit(invocation);
  }
  py::dict reply;
  reply["ok"] = result.ok;
  reply["stdout"] = result.stdout_text;
  reply["stderr"] = result.stderr_text;
  reply["code"] = result.code;
  return reply;
}

}  // namespace

std::string RequireText(py::handle value, const char* what) {
  if (!py::isinstance<py::str>(value)) {
    throw py::type_error(std::string(what) + " must be text, not " +
                         py::type::of(value).attr("__name__").cast<std::string>());
  }
  return value.cast<std::string>();
}

GitCall ReadGitCall(py::handle result) {
  GitCall call;
  call.ok = Truthy(result["ok"]);
  call.out = result["stdout"].cast<std::string>();
  call.err = result["stderr"].cast<std::string>();
  call.code = result["code"].cast<int>();
  return call;
}

GitCall CallGitCmd(py::handle module, const std::string& args, const std::string& cwd,
                   std::optional<double> timeout) {
  return ReadGitCall(timeout ? module.attr("git_cmd")(args, py::arg("cwd") = cwd,
                                                      py::arg("timeout") = *timeout)
                             : module.attr("git_cmd")(args, py::arg("cwd") = cwd));
}

std::string CallResolveCwd(py::handle module) {
  return module.attr("resolve_cwd")().cast<std::string>();
}

void DefineRunner(py::module_& module) {
  py::handle m = module;
  module.def("resolve_cwd", [m]() { return ResolveCwd(m); });
  module.def(
      "git_cmd",
      [m](const std::string& args, py::object cwd, py::object timeout) {
        return GitCmd(m, args, std::move(cwd), std::move(timeout));
      },
      py::arg("args"), py::arg("cwd") = py::none(), py::arg("timeout") = 60);
  module.def(
      "_build_auth_git_args", [](py::object args, py::object) { return args; }, py::arg("args"),
      py::arg("token"));
  // The token never reaches git's command line or environment: git asks the
  // global credential helper for it.
  module.def(
      "git_cmd_with_auth",
      [m](py::object args, py::object cwd, py::object, py::object timeout) {
        return m.attr("git_cmd")(args, py::arg("cwd") = cwd, py::arg("timeout") = timeout);
      },
      py::arg("args"), py::arg("cwd") = py::none(), py::arg("token") = py::none(),
      py::arg("timeout") = 120);
}

}  // namespace quillon::git_bind

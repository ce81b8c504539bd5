// The folder resolver and git runner that every git route goes through:
// the module functions resolve_cwd and git_cmd, and ModuleRunner, the
// core's Runner calling the module's current git_cmd.
//
// Safety: git runs from an argument vector (the fragment is split into
// words, never given to a shell); nothing escapes ModuleRunner::Run into
// the core, and Python objects are touched only with the GIL held.
#include <pybind11/stl.h>

#include <cmath>
#include <utility>

#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"
#include "core/base/strings.h"
#include "core/base/work_folder.h"
#include "core/git/git_runner.h"
#include "core/git/workspace_bounds.h"

namespace quillon::git_bind {
namespace {

// The credential of the git call this thread is making through
// ModuleRunner::RunWithCredential, if any.
thread_local const git::HttpCredential* t_credential = nullptr;

// Replaces the entry of the same name ("NAME=value"), or adds it.
void SetEnvironmentEntry(std::vector<std::string>* env, const std::string& entry) {
  const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
  for (std::string& existing : *env) {
    if (std::string_view(existing).substr(0, name.size()) == name) {
      existing = entry;
      return;
    }
  }
  env->push_back(entry);
}

// GIT_CONFIG_COUNT as this process's environment holds it (0 when unset or
// not a count), so the credential entry goes after the existing ones.
int ConfigCount() {
  const char* text = getenv("GIT_CONFIG_COUNT");
  const std::optional<long long> n = text ? text::ParseInt(text) : std::nullopt;
  return n && *n >= 0 && *n < 10000 ? static_cast<int>(*n) : 0;
}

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

// No time limit (None): a limit far beyond any run (about 115 days).
constexpr std::chrono::milliseconds kNoLimit{10'000'000'000LL};

std::chrono::milliseconds TimeoutFrom(py::handle timeout) {
  if (timeout.is_none()) return kNoLimit;
  const double seconds = py::float_(py::reinterpret_borrow<py::object>(timeout)).cast<double>();
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  if (seconds > 1e7) return kNoLimit;
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

py::dict GitCmd(py::handle module, const std::string& args, py::object cwd, py::object timeout) {
  // The configuration is read on every call: the workspace bounds git's
  // repository discovery even when the folder is given.
  py::object workspace =
      glue::ConfigGet(glue::LoadConfigOrEmpty(module), "workspace", module.attr("WORKSPACE"));
  py::object base = Truthy(cwd) ? cwd : workspace;
  if (!py::isinstance<py::str>(base)) throw py::type_error("the git folder must be text");
  const std::optional<std::string> root = glue::Utf8(workspace);
  git::GitInvocation invocation;
  invocation.folder = base.cast<std::string>();
  invocation.fragment = args;
  invocation.timeout = TimeoutFrom(timeout);
  invocation.env = root ? git::GitEnvironment(*root) : git::GitEnvironment();
  if (t_credential) {
    for (const std::string& entry : git::CredentialEnvironment(*t_credential, ConfigCount())) {
      SetEnvironmentEntry(&invocation.env, entry);
    }
  }
  const git::GitResult result = glue::WithoutGil([&] { return git::RunGit(invocation); });
  py::dict reply;
  reply["ok"] = result.ok;
  reply["stdout"] = result.stdout_text;
  reply["stderr"] = result.stderr_text;
  reply["code"] = result.code;
  return reply;
}

}  // namespace

git::GitResult ModuleRunner::Run(const git::Args& args, const std::string& folder,
                                git::TimeLimit limit) {
  git::GitResult result;
  if (failure_) return result;
  py::gil_scoped_acquire gil;
  try {
    const std::string fragment = Fragment(module_, args);
    py::object git_cmd = module_.attr("git_cmd");
    py::object reply =
        limit ? git_cmd(fragment, py::arg("cwd") = folder,
                        py::arg("timeout") = static_cast<double>(limit->count()) / 1000.0)
              : git_cmd(fragment, py::arg("cwd") = folder);
    result.ok = glue::Truthy(reply["ok"]);
    result.stdout_text = reply["stdout"].cast<std::string>();
    result.stderr_text = reply["stderr"].cast<std::string>();
    result.code = reply["code"].cast<int>();
  } catch (...) {
    failure_ = std::current_exception();
    result = git::GitResult();
  }
  return result;
}

git::GitResult ModuleRunner::RunWithCredential(const git::Args& args, const std::string& folder,
                                               git::TimeLimit limit, const git::HttpCredential& credential) {
  struct Scope {
    explicit Scope(const git::HttpCredential* c) { t_credential = c; }
    ~Scope() { t_credential = nullptr; }
  } scope(&credential);
  return Run(args, folder, limit);
}

void ModuleRunner::Reraise() {
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

std::string Fragment(py::handle module, const git::Args& args) {
  std::string fragment;
  for (const std::string& arg : args) {
    if (!fragment.empty()) fragment += ' ';
    fragment += glue::Quote(module, PyText(arg));
  }
  return fragment;
}

py::object Rejected(py::handle module, const glue::RequestReader& in) {
  constexpr std::string_view kNotText = " is not valid text";
  const std::string& error = in.error();
  const bool undecodable =
      error.size() > kNotText.size() && error.compare(error.size() - kNotText.size(), kNotText.size(), kNotText) == 0;
  return in.Reject(module, undecodable ? 400 : 500);
}

std::string CallResolveCwd(py::handle module) {
  return module.attr("resolve_cwd")().cast<std::string>();
}

std::string WorkspaceRoot(py::handle module) {
  return py::str(glue::ConfigGet(glue::LoadConfigOrEmpty(module), "workspace", module.attr("WORKSPACE")))
      .cast<std::string>();
}

bool BodyHoldsNonJsonNumber(py::handle module) {
  try {
    py::object body = glue::JsonBodyOrNone(module);
    return !body.is_none() && glue::HoldsNonJsonNumber(body);
  } catch (py::error_already_set&) {
    return false;  // no readable body: the folder comes from elsewhere
  }
}

std::optional<py::object> WorkFolder(py::handle module, std::string* folder) {
  if (BodyHoldsNonJsonNumber(module)) return ErrorReply(module, glue::kNonJsonNumber, 400);
  py::object named = RequestedFolder(module);
  if (PyUnicode_Check(named.ptr()) && !glue::Utf8(named)) {
    return ErrorReply(module, "The requested folder is not valid text", 400);
  }
  if (std::optional<std::string> rel = glue::Utf8(named)) {
    py::object base = glue::ConfigGet(glue::LoadConfigOrEmpty(module), "workspace", module.attr("WORKSPACE"));
    const std::string workspace = py::str(base).cast<std::string>();
    const Status checked = glue::WithoutGil([&] { return git::CheckRequestedFolder(workspace, *rel); });
    if (!checked.ok()) return glue::StatusReply(module, checked);
  }
  *folder = CallResolveCwd(module);
  return std::nullopt;
}

py::str PyText(std::string_view text) {
  PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                       "surrogatepass");
  if (!str) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(str);
}

py::list TextList(const std::vector<std::string>& items) {
  py::list list;
  for (const std::string& item : items) list.append(PyText(item));
  return list;
}

void DefineRunnerFunctions(py::module_& module) {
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

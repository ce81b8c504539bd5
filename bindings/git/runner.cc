// The folder resolver and git runner that every git route goes through:
// the module functions resolve_cwd and git_cmd, and ModuleRunner, the
// core's Runner calling the module's current git_cmd.
//
// Safety: git runs from an argument vector (the fragment is split into
// words, never given to a shell); nothing escapes ModuleRunner::Run into
// the core, and Python objects are touched only with the GIL held.
#include <pybind11/stl.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "bindings/common/flask_glue.h"
#include "bindings/common/host_config.h"
#include "bindings/common/python_gate.h"
#include "bindings/common/text.h"
#include "bindings/common/timers.h"
#include "bindings/git/git_module.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"
#include "core/base/work_folder.h"
#include "core/git/git_runner.h"
#include "core/git/git_version.h"
#include "core/git/read_guard.h"
#include "core/git/workspace_bounds.h"

namespace quillon::git_bind {
namespace {

// What the git call this thread is making through ModuleRunner asks of
// git_cmd beside its fragment, if anything.
struct CallContext {
  const git::Credentials* credentials = nullptr;
  bool read_only = false;
  // Filled by the first real git_cmd run of the call with where git found
  // the repository (its setup trace); untouched by a replaced git_cmd.
  git::LocatedRun* located = nullptr;
  // A read's settings that keep the repository's own drivers from running.
  const git::ReadGuard* guard = nullptr;
  // The request's workspace, read and resolved once.
  const RequestPlace* request = nullptr;
  // A listing of the read guard's: its output is kept within
  // git::kListingBytes.
  bool listing = false;
  // Set by the real git_cmd when a read's git was ended waiting to open a
  // FIFO: what the route answers.
  std::string fifo_wait;
};
thread_local CallContext* t_call = nullptr;

// Sets t_call for one call, restoring what was there.
class CallScope {
 public:
  explicit CallScope(CallContext* context) : saved_(t_call) { t_call = context; }
  ~CallScope() { t_call = saved_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallContext* saved_;
};

using glue::Truthy;

// How the folder reading takes the body: a false value names nothing, and
// a body it cannot take (not JSON, not an object) names no folder either.
constexpr glue::BodyRule kFolderBody{.false_reads_empty = true};

// The request's folder: query path, query cwd, then the JSON body's path
// and cwd (each taken when true, whatever its type); "" when none.
py::object RequestedFolder(py::handle module, const glue::RequestReader& body) {
  glue::RequestReader query = glue::RequestReader::Query(module);
  for (const char* name : {"path", "cwd"}) {
    const std::string q = query.Text(name);
    if (!q.empty()) return py::str(q);
  }
  for (const char* name : {"path", "cwd"}) {
    py::object member = body.Raw(name);
    if (Truthy(member)) return member;
  }
  return py::str("");
}

glue::HostConfig Config(py::handle module) {
  // An unreadable configuration is an empty one here: the workspace root
  // is WORKSPACE and no project is open.
  return glue::ReadHostConfig(module, glue::Unreadable::kEmpty);
}

// The canonical workspace root of a configuration read: the form its
// reading resolved (an empty workspace, which the reading leaves alone,
// resolved here). Without the GIL.
std::string CanonicalRoot(const std::string& workspace, const std::string& workspace_real) {
  return workspace.empty() ? RealPath(workspace) : workspace_real;
}

std::string ResolveCwd(py::handle module) {
  const glue::HostConfig config = Config(module);
  py::object rel = RequestedFolder(module, glue::RequestReader::Json(module, kFolderBody));
  WorkFolderRequest request;
  request.base = config.workspace;
  if (Truthy(rel)) {
    if (!py::isinstance<py::str>(rel)) {
      throw py::type_error("the requested folder must be text");
    }
    request.requested = rel.cast<std::string>();
  }
  request.project = config.project;
  std::string folder;
  {
    glue::GilReleased unlocked;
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

// GIT_READ_MEMORY (bytes): the most a read's git may take as data; an int
// of at least 1 MiB (not a bool), anything else (None, the default) is the
// kGitReadMemory rule. Read when used, as the timers are.
unsigned long long ReadMemoryLimit(py::handle module) {
  constexpr long long kLeast = 1LL << 20;
  py::object value = py::getattr(module, "GIT_READ_MEMORY", py::none());
  if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
    int overflow = 0;
    const long long bytes = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0 && bytes >= kLeast) return static_cast<unsigned long long>(bytes);
    PyErr_Clear();
  }
  return 0;
}

py::dict GitCmd(py::handle module, const std::string& args, py::object cwd, py::object timeout) {
  // The configuration is read on every call outside a request's flow (the
  // workspace bounds git's repository discovery even when the folder is
  // given); a request's flow hands on what it read and resolved.
  const RequestPlace* request = t_call ? t_call->request : nullptr;
  const std::string workspace = request ? request->workspace : Config(module).workspace;
  if (Truthy(cwd) && !py::isinstance<py::str>(cwd)) {
    throw py::type_error("the git folder must be text");
  }
  const std::string folder = Truthy(cwd) ? FsPath(cwd) : workspace;
  const std::chrono::milliseconds limit = TimeoutFrom(timeout);
  // A request's flow checked its git when the request began; otherwise it
  // is looked up now (without the GIL).
  const git::FoundGit found = request ? request->git : CurrentGit();
  git::LocatedRun* located =
      t_call && t_call->located && !t_call->located->told ? t_call->located : nullptr;
  // A read's git (not the guard's own listing, which has its time limit
  // and its own answer) is looked at for a FIFO it waits to open.
  const bool look_for_fifo = t_call && t_call->read_only && !t_call->listing;
  // GIT_FIFO_LOOK (seconds): when a read's git is first looked at, and how
  // often after. At least 10 ms: a setting of 0 must not turn the wait into
  // a stream of /proc reads.
  const std::chrono::milliseconds fifo_look_every =
      look_for_fifo ? std::max(glue::TimerMillis(glue::TimerSeconds(
                                   module, "GIT_FIFO_LOOK",
                                   std::chrono::duration<double>(git::kFifoLookEvery).count())),
                               std::chrono::milliseconds(10))
                    : git::kFifoLookEvery;
  // A read's git (its guard's listing too) may take only so much memory: a
  // repository's file that reads without end (/dev/zero where a file is
  // expected) fails the read instead of taking the machine.
  const bool read_run = t_call && t_call->read_only;
  const unsigned long long memory_setting = read_run ? ReadMemoryLimit(module) : 0;
  // The invocation is put together without the GIL too: nothing of it is
  // Python's from here on.
  git::GitResult result = glue::WithoutGil([&] {
    git::GitResult run;
    // Nothing runs on a git the routes do not support: it would misread
    // their options and settings (and lose protections silently).
    if (std::optional<std::string> too_old = git::TooOldGit(found)) {
      run.stderr_text = *too_old;
      return run;
    }
    git::GitInvocation invocation;
    invocation.folder = folder;
    invocation.fragment = args;
    invocation.timeout = limit;
    invocation.env =
        request ? git::GitEnvironmentAtRoot(request->root) : git::GitEnvironment(workspace);
    // The very git whose version was checked, not searched for again.
    if (!found.path.empty()) invocation.program = found.path;
    invocation.config = git::ServerConfig();
    if (t_call && t_call->listing) invocation.output_bytes = git::kListingBytes;
    if (t_call && t_call->read_only) {
      const std::vector<git::ConfigEntry> read_only = git::ReadOnlyConfig();
      invocation.config.insert(invocation.config.end(), read_only.begin(), read_only.end());
    }
    if (t_call && t_call->guard) {
      invocation.private_config.insert(invocation.private_config.end(),
                                       t_call->guard->settings.begin(),
                                       t_call->guard->settings.end());
    }
    if (read_run) {
      invocation.memory_limit = memory_setting != 0 ? memory_setting : git::GitReadMemory();
    }
    if (look_for_fifo) {
      invocation.fifo_look = &proc::ProcFifoLook();
      invocation.fifo_look_first = fifo_look_every;
      invocation.fifo_look_every = fifo_look_every;
    }
    if (t_call && t_call->credentials) {
      git::AddCredentials(&invocation, *t_call->credentials);
    } else if (t_call) {
      git::ForbidConnections(&invocation);
    }
    if (located) {
      *located = git::RunGitLocated(invocation);
      return located->run;
    }
    return git::RunGit(invocation);
  });
  if (result.waited_on_fifo && t_call) t_call->fifo_wait = result.stderr_text;
  py::dict reply;
  reply["ok"] = result.ok;
  reply["stdout"] = result.stdout_text;
  reply["stderr"] = result.stderr_text;
  reply["code"] = result.code;
  return reply;
}

}  // namespace

ModuleRunner::ModuleRunner(py::handle module, Access access, const RequestPlace* request)
    : module_(module), access_(access), request_(request) {
  // Read here, with the GIL: a read guard is worked out without it, while
  // a Python thread may change the environment (and move its array).
  if (const char* home = getenv("HOME")) home_ = home;
  if (access == Access::kReadOnly) {
    listing_limit_ = glue::TimerMillis(glue::TimerSeconds(
        module, "GIT_LISTING_WAIT", std::chrono::duration<double>(git::kListingTimeLimit).count()));
  }
  // A git whose version is unknown is asked where it finds the repository,
  // like an older one.
  const std::optional<git::GitVersion> version =
      request ? request->git.version : CurrentGit().version;
  refuses_found_bare_ = version && !(*version < git::kGitRefusingFoundBareRepositories);
}

git::FoundGit CurrentGit() {
  const char* path = getenv("PATH");
  const std::string path_list = path ? path : "/bin:/usr/bin";
  return glue::WithoutGil([&] { return git::FindGit(path_list); });
}

git::GitResult ModuleRunner::Run(const git::Args& args, const std::string& folder,
                                 git::TimeLimit limit) {
  return Call(args, folder, limit, nullptr, nullptr);
}

git::LocatedRun ModuleRunner::RunLocated(const git::Args& args, const std::string& folder,
                                         git::TimeLimit limit) {
  git::LocatedRun located;
  git::GitResult result = Call(args, folder, limit, nullptr, &located);
  // What the caller gets is what git_cmd answered (a replaced one may answer
  // otherwise); the place only when the real one ran.
  located.run = std::move(result);
  return located;
}

const git::ReadGuard* ModuleRunner::Guard(const std::string& folder) {
  if (access_ != Access::kReadOnly || guarding_) return nullptr;
  if (guard_ && guard_->first == folder) return &guard_->second;
  // Worked out without the GIL (file reads, perhaps one git run, which
  // comes back through this runner unguarded: it only lists settings).
  std::string root;
  if (request_) {
    root = request_->root;
  } else {
    // The reading resolves the workspace already: not resolved again.
    std::string workspace, workspace_real;
    {
      glue::GilReacquired gil;
      try {
        glue::HostConfig config = Config(module_);
        workspace = std::move(config.workspace);
        workspace_real = std::move(config.workspace_real);
      } catch (...) {
        failure_ = std::current_exception();
        return nullptr;
      }
    }
    root = CanonicalRoot(workspace, workspace_real);
  }
  guarding_ = true;
  git::ReadGuard guard = git::GuardRead(*this, folder, root, home_, listing_limit_);
  guarding_ = false;
  guard_.emplace(folder, std::move(guard));
  return &guard_->second;
}

git::ReadGuard ModuleRunner::ReadGuardFor(const std::string& folder) {
  const git::ReadGuard* guard = Guard(folder);
  return guard ? *guard : git::ReadGuard();
}

git::GitResult ModuleRunner::Call(const git::Args& args, const std::string& folder,
                                  git::TimeLimit limit, const git::Credentials* credentials,
                                  git::LocatedRun* located) {
  git::GitResult result;
  if (failure_) return result;
  const git::ReadGuard* guard = Guard(folder);
  if (failure_) return result;
  if (guard && !guard->refused.empty()) {
    // Nothing runs: the route answers with what the guard said (500).
    failure_ = std::make_exception_ptr(std::runtime_error(guard->refused));
    result.stderr_text = guard->refused;
    return result;
  }
  glue::GilReacquired gil;
  CallContext context{
      credentials, access_ == Access::kReadOnly, located, guard, request_, guarding_, {}};
  CallScope scope(&context);
  try {
    const std::string fragment = Fragment(module_, args);
    py::object git_cmd = module_.attr("git_cmd");
    // A folder name that is not UTF-8 goes as Python names it (os.fsdecode).
    const py::str cwd = glue::ConfigStr(folder);
    py::object reply =
        limit ? git_cmd(fragment, py::arg("cwd") = cwd,
                        py::arg("timeout") = static_cast<double>(limit->count()) / 1000.0)
              : git_cmd(fragment, py::arg("cwd") = cwd);
    result.ok = glue::Truthy(reply["ok"]);
    result.stdout_text = reply["stdout"].cast<std::string>();
    result.stderr_text = reply["stderr"].cast<std::string>();
    result.code = reply["code"].cast<int>();
    if (!context.fifo_wait.empty()) {
      // Refused as the guard refuses a FIFO it finds before git runs (500):
      // no flow takes the ended run for an answer of git's.
      failure_ = std::make_exception_ptr(std::runtime_error(context.fifo_wait));
      result = git::GitResult();
      result.stderr_text = context.fifo_wait;
    }
  } catch (...) {
    failure_ = std::current_exception();
    result = git::GitResult();
  }
  return result;
}

git::GitResult ModuleRunner::RunWithCredentials(const git::Args& args, const std::string& folder,
                                                git::TimeLimit limit,
                                                const git::Credentials& credentials) {
  return Call(args, folder, limit, &credentials, nullptr);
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

py::object Rejected(py::handle module, const glue::RequestReader& in) { return in.Reject(module); }

namespace {

// The module's resolve_cwd as defined here (a replaced one is called).
PyObject* own_resolve_cwd = nullptr;

bool OwnResolveCwd(py::handle module) {
  return own_resolve_cwd != nullptr && module.attr("resolve_cwd").ptr() == own_resolve_cwd;
}

}  // namespace

std::string CallResolveCwd(py::handle module) {
  return module.attr("resolve_cwd")().cast<std::string>();
}

std::string WorkspaceRoot(py::handle module) { return Config(module).workspace; }

std::string FsPath(py::handle path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

Status CheckGitVersion() {
  if (std::optional<std::string> too_old = git::TooOldGit(CurrentGit())) {
    return Status::Error(*too_old);
  }
  return Status::OK();
}

Status CheckRepository(py::handle module, const std::string& folder,
                       std::optional<git::RepoPlace>* place, const RequestPlace* request) {
  const std::string workspace = request ? request->root : WorkspaceRoot(module);
  return RunFlow(
      module,
      [&](git::Runner& runner) {
        return git::CheckRepositoryInside(runner, folder, workspace, place);
      },
      Access::kReadOnly, request);
}

std::optional<py::object> WriteFolder(py::handle module, std::string* folder, WriteTurn* turn,
                                      RepoCheck check, std::optional<git::RepoPlace>* place) {
  if (std::optional<py::object> refused = WorkFolder(module, folder, check, place)) return refused;
  const std::chrono::milliseconds wait =
      glue::TimerMillis(glue::TimerSeconds(module, "GIT_WRITE_WAIT", kWriteWaitSeconds));
  const std::string workspace = WorkspaceRoot(module);
  turn->held = glue::WithoutGil([&] {
    return git::WriteTurns().Take(git::RepoKey(*folder, workspace), wait, RealPath(*folder));
  });
  if (!turn->held) return glue::StatusReply(module, Status::Conflict(git::kRepositoryBusy));
  return std::nullopt;
}

std::optional<py::object> RepositoryRefusedOkFalse(py::handle module, const std::string& folder) {
  const Status inside = CheckRepository(module, folder);
  if (inside.ok()) return std::nullopt;
  py::dict reply;
  reply["ok"] = false;
  reply["error"] = inside.message();
  return glue::Reply(module, reply);
}

std::optional<py::object> WorkFolder(py::handle module, std::string* folder, RepoCheck check,
                                     std::optional<git::RepoPlace>* place, RequestPlace* request) {
  const git::FoundGit found_git = CurrentGit();
  if (std::optional<std::string> too_old = git::TooOldGit(found_git)) {
    return glue::StatusReply(module, Status::Error(*too_old));
  }
  const glue::RequestReader body = glue::RequestReader::Json(module, kFolderBody);
  // A number JSON does not have is malformed input whatever names the
  // folder: refused before the folder is looked at.
  if (body.error() == glue::kNonJsonNumber) return body.Reject(module);
  py::object named = RequestedFolder(module, body);
  // A folder of another kind is refused for its shape; init answers every
  // folder it cannot resolve with its own message (resolve_cwd's error).
  if (!PyUnicode_Check(named.ptr()) && check != RepoCheck::kNone) {
    return glue::StatusReply(module, Status::InvalidArgument("The requested folder must be text"));
  }
  if (PyUnicode_Check(named.ptr()) && !glue::Utf8(named)) {
    return glue::StatusReply(module,
                             Status::InvalidArgument("The requested folder is not valid text"));
  }
  // The configuration is read once and the workspace resolved once: the
  // folder is resolved from there (as the module's resolve_cwd does, unless
  // it was replaced) and both go on to the request's git runs.
  const glue::HostConfig config = Config(module);
  std::string root, target;
  const std::optional<std::string> rel = glue::Utf8(named);
  const Status checked = glue::WithoutGil([&] {
    root = CanonicalRoot(config.workspace, config.workspace_real);
    return rel ? git::CheckRequestedFolderBelow(root, *rel, &target) : Status::OK();
  });
  if (!checked.ok()) return glue::StatusReply(module, checked);
  if (rel && OwnResolveCwd(module)) {
    *folder = glue::WithoutGil([&] {
      return !target.empty() ? target
                             : ResolveWorkFolderBelow(root, {config.workspace, "", config.project});
    });
  } else {
    *folder = CallResolveCwd(module);
  }
  const RequestPlace resolved{config.workspace, root, found_git};
  if (request != nullptr) *request = resolved;
  if (check == RepoCheck::kHere) {
    const Status inside = CheckRepository(module, *folder, place, &resolved);
    if (!inside.ok()) return glue::StatusReply(module, inside);
  }
  return std::nullopt;
}

py::str PyText(std::string_view text) { return glue::StrKeepingSurrogates(text); }

void Say(const std::string& line) {
  // A line may name a folder that is not UTF-8: its bytes are shown as U+FFFD.
  py::print(glue::StrFromUtf8(line), py::arg("flush") = true);
}

std::string ErrorText(py::error_already_set& e) {
  return glue::Utf8ReplacingSurrogates(py::str(e.value()));
}

py::list TextList(const std::vector<std::string>& items) {
  py::list list;
  for (const std::string& item : items) list.append(PyText(item));
  return list;
}

void DefineRunnerFunctions(py::module_& module) {
  py::handle m = module;
  module.attr("GIT_WRITE_WAIT") = kWriteWaitSeconds;
  module.attr("GIT_LISTING_WAIT") = std::chrono::duration<double>(git::kListingTimeLimit).count();
  module.attr("GIT_FIFO_LOOK") = std::chrono::duration<double>(git::kFifoLookEvery).count();
  // None: the kGitReadMemory rule (half the physical memory, at least 1 GiB).
  module.attr("GIT_READ_MEMORY") = py::none();
  module.def("resolve_cwd", [m]() { return ResolveCwd(m); });
  own_resolve_cwd = module.attr("resolve_cwd").ptr();
  Py_INCREF(own_resolve_cwd);  // kept for the life of the process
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

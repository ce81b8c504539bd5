// GitHub sign-in for routes.git: the device flow (start and poll routes and
// their poll thread), the sign-in status and repository lists, and the
// installation of the global git credential helper with the workspace
// sweep. Safety contract:
// - The access token is stored in the host configuration (0600) and read
//   by the credential helper; it never appears in a reply, a printed line,
//   an error text or a command line. The poll route tells the browser that
//   the sign-in succeeded, not the token: anyone who saw a device code must
//   not be able to read the token with it.
// - The device-code request always uses the module's own client id and
//   scopes; the request cannot widen what is asked of GitHub.
// - The poll thread (a daemon thread from glue::StartDaemonThread) waits
//   and talks to GitHub without the GIL and enters Python only through the
//   gate, so a poll in flight at interpreter exit cannot crash the process.
// - GitHub's addresses are the module attributes GITHUB_WEB_URL and
//   GITHUB_API_URL, read at each call so a test can point them at a local
//   fake (plain http is accepted for loopback hosts only).
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/common/daemon_thread.h"
#include "bindings/common/flask_glue.h"
#include "bindings/common/guard.h"
#include "bindings/common/host_config.h"
#include "bindings/common/json_value.h"
#include "bindings/common/python_gate.h"
#include "bindings/common/request.h"
#include "bindings/common/text.h"
#include "bindings/common/timers.h"
#include "bindings/git/git_module.h"
#include "core/base/clock.h"
#include "core/base/file_io.h"
#include "core/base/strings.h"
#include "core/git/config_file.h"
#include "core/git/git_runner.h"
#include "core/github/credential_helper.h"
#include "core/github/device_flow.h"
#include "core/github/github_api.h"
#include "core/proc/subprocess.h"

namespace quillon::git_bind {
namespace {

using github::Json;

// Seconds a finished sign-in stays answerable (GITHUB_CLEANUP_DELAY).
constexpr int kCleanupDelaySeconds = 60;

// One sign-in, shared by its poll thread and the Python objects that show it.
struct SignIn {
  StopEvent stop;
  github::SignInResult result;
};

class PyStopEvent {
 public:
  explicit PyStopEvent(std::shared_ptr<SignIn> s) : s_(std::move(s)) {}
  void set() { s_->stop.Set(); }
  bool is_set() const { return s_->stop.IsSet(); }
  bool wait(py::object timeout) {
    const double seconds = timeout.is_none() ? HUGE_VAL : timeout.cast<double>();
    glue::GilReleased unlocked;
    return s_->stop.WaitFor(Clock::Seconds(seconds));
  }

 private:
  std::shared_ptr<SignIn> s_;
};

class PyResult {
 public:
  explicit PyResult(std::shared_ptr<SignIn> s) : s_(std::move(s)) {}
  py::object token() const { return Optional(s_->result.Read().token); }
  bool done() const { return s_->result.Read().done; }
  py::object error() const { return Optional(s_->result.Read().error); }

 private:
  static py::object Optional(const std::optional<std::string>& v) {
    return v ? py::object(py::str(*v)) : py::object(py::none());
  }
  std::shared_ptr<SignIn> s_;
};

class PyPending {
 public:
  PyPending(std::shared_ptr<SignIn> s, py::object thread)
      : s_(std::move(s)), thread_(std::move(thread)) {}
  py::object thread() const { return thread_; }
  PyStopEvent stop_event() const { return PyStopEvent(s_); }
  PyResult result() const { return PyResult(s_); }
  const std::shared_ptr<SignIn>& state() const { return s_; }

 private:
  std::shared_ptr<SignIn> s_;
  py::object thread_;
};

std::string AttrText(py::handle module, const char* name) {
  return py::str(module.attr(name)).cast<std::string>();
}

py::object ApiReplyToFlask(py::handle module, const github::ApiReply& reply) {
  return glue::Reply(module, glue::ToPython(reply.body).cast<py::dict>(), reply.status);
}

// The system's clock with time running 1/GITHUB_POLL_TIME_SCALE times as
// fast (1 in production), so the whole flow can run against a local fake
// without real minutes. Time is counted from the clock's making, so the
// scaled times stay small; a scale of 0 means 1, and below a millionth is
// a millionth.
class ScaledClock final : public SystemClock {
 public:
  explicit ScaledClock(double scale)
      : scale_(scale > 0 ? std::max(scale, 1e-6) : 1),
        wall_origin_(SystemClock::WallSeconds()),
        steady_origin_(SystemClock::SteadyNow()) {}
  double WallSeconds() const override {
    return wall_origin_ + (SystemClock::WallSeconds() - wall_origin_) / scale_;
  }
  SteadyTime SteadyNow() const override {
    const Seconds real = SystemClock::SteadyNow() - steady_origin_;
    return steady_origin_ + std::chrono::duration_cast<SteadyTime::duration>(real / scale_);
  }
  void SleepFor(Seconds duration) const override { SystemClock::SleepFor(duration * scale_); }
  bool WaitFor(StopEvent& stop, Seconds duration) const override {
    return SystemClock::WaitFor(stop, duration * scale_);
  }

 private:
  double scale_;
  double wall_origin_;
  SteadyTime steady_origin_;
};

// The configuration is re-read and saved under the host's configuration
// lock when the host has one, so a concurrent writer's keys survive.
template <class Body>
void WithConfigLock(Body&& body) {
  py::object lock = py::none();
  try {
    lock = py::getattr(py::module_::import("utils"), "_config_lock", py::none());
  } catch (py::error_already_set&) {
  }
  if (lock.is_none()) {
    body();
    return;
  }
  lock.attr("acquire")();
  try {
    body();
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
}

void SaveToken(py::handle module, const std::string& token) {
  bool changed = false;
  try {
    WithConfigLock([&] {
      glue::HostConfig config = glue::ReadHostConfig(module, glue::Unreadable::kRaise);
      changed = config.github_token != token;
      config.members[py::str("github_token")] = token;
      config.members[py::str("github_auth_method")] = "oauth";
      module.attr("save_config")(config.members);
    });
    Say("[GitHub OAuth] Token saved successfully (len=" + std::to_string(py::len(py::str(token))) +
        ")");
  } catch (py::error_already_set& e) {
    Say("[GitHub OAuth] Failed to save token: " + ErrorText(e));
    return;
  }
  if (!changed) return;
  try {
    module.attr("_refresh_all_project_git_auth")(token);
  } catch (py::error_already_set& e) {
    Say("[GitHub OAuth] Warning: project auth refresh failed: " + ErrorText(e));
  }
}

// Drops the registry entry of this sign-in (a newer one under the same
// device code stays).
void ForgetSignIn(py::handle module, const std::string& device_code, const SignIn* mine) {
  py::dict pending = module.attr("_github_oauth_pending");
  py::str key(device_code);
  if (!pending.contains(key)) return;
  py::object entry = pending[key];
  if (py::isinstance<PyPending>(entry) && entry.cast<PyPending&>().state().get() == mine) {
    PyDict_DelItem(pending.ptr(), key.ptr());
  }
}

// The sign-in's poll thread (clean-up included); returns its handle.
py::object StartPollThread(py::handle module, std::shared_ptr<SignIn> sign_in,
                           github::PollParams params, double scale, double cleanup_delay) {
  PyObject* raw_module =
      module.ptr();  // a loaded extension module lives as long as the interpreter
  return glue::StartDaemonThread(
      "github sign-in poll",
      [raw_module, sign_in = std::move(sign_in), params = std::move(params), scale, cleanup_delay] {
        ScaledClock clock(scale);
        const std::optional<std::string> token = github::RunPollLoop(
            net::DefaultHttpClient(), clock, sign_in->stop, params, sign_in->result);
        if (token) {
          glue::PythonGate::Enter("github sign-in save",
                                  [&] { SaveToken(py::handle(raw_module), *token); });
        }
        if (glue::PythonGate::WaitClosed(std::chrono::duration<double>(cleanup_delay))) return;
        glue::PythonGate::Enter("github sign-in clean-up", [&] {
          ForgetSignIn(py::handle(raw_module), params.device_code, sign_in.get());
        });
      });
}

// Follows no redirect that leaves `url`'s origin and GitHub's configured
// hosts, as the sign-in's own requests do.
py::object MakeGithubRequest(py::handle module, py::object url, py::object data) {
  const std::optional<std::string> text = glue::Utf8(url);
  if (!text) throw py::type_error("url must be text");
  const std::string& address = *text;
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto item : py::reinterpret_borrow<py::dict>(data)) {
    fields.emplace_back(py::str(item.first).cast<std::string>(),
                        py::str(item.second).cast<std::string>());
  }
  const std::vector<std::string> github_hosts = {AttrText(module, "GITHUB_WEB_URL"),
                                                 AttrText(module, "GITHUB_API_URL")};
  const Json reply = glue::WithoutGil(
      [&] { return github::PostForJson(net::DefaultHttpClient(), address, fields, github_hosts); });
  return glue::ToPython(reply);
}

github::ListQuery ReadListQuery(glue::RequestReader& query) {
  github::ListQuery q;
  q.per_page = query.Text("per_page", "100");
  q.page = query.Text("page", "1");
  q.sort = query.Text("sort", "updated");
  q.type = query.Text("type", "owner");
  return q;
}

}  // namespace

py::object GithubAuthStart(py::handle module) {
  glue::RequestReader request = glue::RequestReader::Body(module);
  if (!request.ok()) return request.Reject(module);
  // The body's client_id and scopes are ignored on purpose: the module's
  // own application and scopes are the only ones this server asks for.
  const std::string web = AttrText(module, "GITHUB_WEB_URL");
  const std::string client_id = AttrText(module, "GITHUB_CLIENT_ID");
  const std::string scopes = AttrText(module, "GITHUB_SCOPES");
  // No redirect leaves GitHub's configured hosts: the token poll's body
  // holds the device code.
  std::vector<std::string> github_hosts = {web, AttrText(module, "GITHUB_API_URL")};
  const Json reply = glue::WithoutGil([&] {
    return github::PostForJson(net::DefaultHttpClient(), web + "/login/device/code",
                               {{"client_id", client_id}, {"scope", scopes}}, github_hosts);
  });
  github::StartOutcome outcome = github::InterpretDeviceCodeReply(reply);
  if (outcome.started) {
    auto sign_in = std::make_shared<SignIn>();
    github::PollParams params{web + "/login/oauth/access_token",
                              client_id,
                              outcome.device_code,
                              outcome.expires_in,
                              outcome.interval,
                              std::move(github_hosts)};
    py::object thread = StartPollThread(
        module, sign_in, params, glue::TimerSeconds(module, "GITHUB_POLL_TIME_SCALE", 1),
        glue::TimerSeconds(module, "GITHUB_CLEANUP_DELAY", kCleanupDelaySeconds));
    py::dict pending = module.attr("_github_oauth_pending");
    pending[py::str(outcome.device_code)] = PyPending(sign_in, std::move(thread));
  }
  return glue::Reply(module, glue::ToPython(outcome.body).cast<py::dict>(), outcome.status);
}

py::object GithubAuthPoll(py::handle module) {
  glue::RequestReader request = glue::RequestReader::Body(module);
  const std::string device_code = request.Text("device_code");
  if (!request.ok()) return request.Reject(module);
  py::dict pending = module.attr("_github_oauth_pending");
  py::dict reply;
  py::str key(device_code);
  if (!pending.contains(key) || !py::isinstance<PyPending>(pending[key])) {
    reply["done"] = true;
    reply["success"] = false;
    reply["error"] = "授权流程已结束，请重新开始授权";
    return glue::Reply(module, reply);
  }
  const github::SignInResult::View view = pending[key].cast<PyPending&>().state()->result.Read();
  reply["done"] = view.done;
  if (view.done) {
    if (view.token && !view.token->empty()) {
      reply["success"] = true;
    } else {
      reply["error"] = view.error ? py::object(py::str(*view.error)) : py::object(py::none());
      reply["success"] = false;
    }
  }
  return glue::Reply(module, reply);
}

py::object GithubAuthStatus(py::handle module) {
  const glue::HostConfig config = glue::ReadHostConfig(module, glue::Unreadable::kRaise);
  const std::string& token = config.github_token;
  const std::string& method = config.github_auth_method;
  const std::string api = AttrText(module, "GITHUB_API_URL");
  const github::ApiReply reply = glue::WithoutGil(
      [&] { return github::SignInStatus(net::DefaultHttpClient(), api, token, method); });
  return ApiReplyToFlask(module, reply);
}

py::object GithubUserPublicRepos(py::handle module) {
  glue::RequestReader query = glue::RequestReader::Query(module);
  const std::string username = query.Text("username");
  const github::ListQuery list = ReadListQuery(query);
  if (!query.ok()) return query.Reject(module);
  const std::string api = AttrText(module, "GITHUB_API_URL");
  const github::ApiReply reply = glue::WithoutGil(
      [&] { return github::PublicRepos(net::DefaultHttpClient(), api, username, list); });
  return ApiReplyToFlask(module, reply);
}

py::object GithubListRepos(py::handle module) {
  glue::RequestReader query = glue::RequestReader::Query(module);
  const github::ListQuery list = ReadListQuery(query);
  if (!query.ok()) return query.Reject(module);
  const std::string token = glue::ReadHostConfig(module, glue::Unreadable::kRaise).github_token;
  const std::string api = AttrText(module, "GITHUB_API_URL");
  const github::ApiReply reply = glue::WithoutGil(
      [&] { return github::OwnRepos(net::DefaultHttpClient(), api, token, list); });
  return ApiReplyToFlask(module, reply);
}

namespace {

// ------------------------------------------------------ credential helper

std::string HelperTargetPath() {
  py::object os_path = py::module_::import("os").attr("path");
  py::object config_dir = py::module_::import("utils").attr("CONFIG_DIR");
  return os_path.attr("join")(config_dir, github::kHelperFileName).cast<std::string>();
}

std::string HelperSourcePath(py::handle module) {
  py::object os_path = py::module_::import("os").attr("path");
  py::object own = os_path.attr("abspath")(module.attr("__file__"));
  py::object root = os_path.attr("dirname")(os_path.attr("dirname")(own));
  return os_path.attr("join")(root, "scripts", github::kHelperFileName).cast<std::string>();
}

// Runs `git <args>` without -C in `folder` (the workspace may not exist).
proc::ProcessOutcome RunGitConfig(const std::vector<std::string>& args, const std::string& folder) {
  proc::ProcessSpec spec;
  spec.argv = {"git"};
  const std::vector<std::string> server = git::ConfigArgs(git::ServerConfig());
  spec.argv.insert(spec.argv.end(), server.begin(), server.end());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = folder;
  spec.env = git::GitEnvironment();
  spec.timeout = std::chrono::seconds(10);
  return proc::RunProcess(spec);
}

void SweepWorkspace(py::handle module) {
  try {
    const py::str workspace =
        glue::ConfigStr(glue::ReadHostConfig(module, glue::Unreadable::kRaise).workspace);
    py::object os = py::module_::import("os");
    if (!glue::Truthy(workspace) || !os.attr("path").attr("isdir")(workspace).cast<bool>()) return;
    int swept = 0;
    for (py::handle name : os.attr("listdir")(workspace)) {
      py::object project_dir = os.attr("path").attr("join")(workspace, name);
      if (!os.attr("path").attr("isdir")(project_dir).cast<bool>()) continue;
      if (!os.attr("path")
               .attr("lexists")(os.attr("path").attr("join")(project_dir, ".git"))
               .cast<bool>())
        continue;
      // git would wait forever on a FIFO as its configuration (an archive
      // can hold one): that project is left, and named.
      if (const std::string bad = IrregularConfigFile(FsPath(project_dir), false); !bad.empty()) {
        Say("[git] warning: not sweeping " + glue::Utf8ReplacingSurrogates(name) + ": " +
            IrregularConfigWarning(bad));
        continue;
      }
      // A project whose repository git finds outside the workspace (its
      // .git a link or a gitdir: file naming another place) is refused by
      // every route, and the sweep leaves it alone too.
      // The check's git is a read's: a file it would wait on (a FIFO as
      // HEAD, index or config.worktree) refuses it with an error naming the
      // file, which leaves this project alone, not the ones after it.
      Status inside;
      try {
        inside = CheckRepository(module, FsPath(project_dir));
      } catch (py::error_already_set&) {
        throw;
      } catch (const std::exception& e) {
        Say("[git] warning: not sweeping " + glue::Utf8ReplacingSurrogates(name) + ": " + e.what() +
            ", so a token may remain");
        continue;
      }
      if (!inside.ok()) {
        Say("[git] not sweeping " + glue::Utf8ReplacingSurrogates(name) + ": " + inside.message());
        continue;
      }
      module.attr("_clear_stale_github_auth_rules")(py::arg("cwd") = project_dir);
      module.attr("_strip_embedded_tokens_from_remotes")(project_dir);
      module.attr("_clear_local_credential_override")(project_dir);
      ++swept;
    }
    if (swept > 0) Say("[git] swept stale rules in " + std::to_string(swept) + " project(s)");
  } catch (py::error_already_set& e) {
    Say("[git] warning: workspace sweep failed: " + ErrorText(e));
  }
}

// The values of a `git config -z [--show-origin] --get-all` listing, each
// with its origin ("" without --show-origin); empty values included.
std::vector<std::pair<std::string, std::string>> ListedValues(const proc::ProcessOutcome& listed,
                                                              bool with_origin) {
  std::vector<std::pair<std::string, std::string>> values;
  if (listed.kind != proc::ProcessOutcome::Kind::kExited || listed.code != 0) return values;
  std::string_view rest = listed.out;
  while (!rest.empty()) {
    std::string origin;
    if (with_origin) {
      const size_t end = rest.find('\0');
      if (end == std::string_view::npos) break;
      origin = std::string(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos) break;
    values.emplace_back(std::move(origin), std::string(rest.substr(0, end)));
    rest.remove_prefix(end + 1);
  }
  return values;
}

// True when the environment variable `name` is set to what git reads as
// true: "true", "yes", "on" (any letter case), or a whole number other
// than 0, which may end in a unit ("2", "-1", "1k").
bool TruthyEnvironment(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) return false;
  const std::string lower = text::AsciiLower(value);
  if (lower == "true" || lower == "yes" || lower == "on") return true;
  char* end = nullptr;
  errno = 0;
  const long long number = strtoll(lower.c_str(), &end, 10);
  if (end == lower.c_str() || errno != 0) return false;
  const std::string_view unit(end);
  return number != 0 && (unit.empty() || unit == "k" || unit == "m" || unit == "g");
}

// True when git may write the file an origin ("file:<path>") names: it
// writes "<path>.lock" beside it and renames it over the file.
bool MayWrite(const std::string& origin) {
  const std::string file = git::OriginFile(origin);
  if (file.empty()) return false;
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : file.substr(0, slash);
  return access(dir.c_str(), W_OK) == 0;
}

// One installation at a time: the start-up's and a refresh (a token
// posted while the start-up still runs) each test whether Quillon's helper
// is set and add it when not, and two at once would both add it.
std::mutex& InstallationLock() {
  static std::mutex lock;
  return lock;
}

bool InstallGitCredentialHelper(py::handle module) {
  // The one line at start-up about a git the routes do not support.
  if (const Status usable = CheckGitVersion(); !usable.ok()) {
    Say("[git] warning: " + usable.message() + "; every git route refuses until it is updated");
    return false;
  }
  // Waited for without the GIL, which the installation under way lets go
  // and takes back while it runs.
  std::unique_lock<std::mutex> installing(InstallationLock(), std::defer_lock);
  glue::WithoutGil([&] { installing.lock(); });
  try {
    const std::string target =
        py::str(module.attr("_get_helper_script_target_path")()).cast<std::string>();
    const std::string source =
        py::str(module.attr("_get_bundled_helper_source_path")()).cast<std::string>();
    Result<std::string> read = glue::WithoutGil([&] { return ReadFile(source); });
    if (!read.ok() && read.status().code() == StatusCode::kNotFound) {
      Say("[git] warning: bundled helper not found at " + source);
      return false;
    }
    if (!read.ok()) throw std::runtime_error(read.status().message());
    const std::string script = std::move(*read);
    py::object os = py::module_::import("os");
    const std::string folder = os.attr("path").attr("dirname")(target).cast<std::string>();
    os.attr("makedirs")(folder, py::arg("mode") = 0700, py::arg("exist_ok") = true);
    Status copied;
    {
      glue::GilReleased unlocked;
      copied = ReplaceFileAtomically(target, script, 0755);
    }
    if (!copied.ok()) throw std::runtime_error(copied.message());
    const std::string python =
        py::str(py::module_::import("sys").attr("executable")).cast<std::string>();
    const std::string helper_cmd = github::HelperCommand(python, target);
    proc::ProcessOutcome set, system_values, global_values;
    // With GIT_CONFIG_NOSYSTEM git reads no system file: its helpers are
    // not in the way, and it is not touched.
    const bool system_read = !TruthyEnvironment("GIT_CONFIG_NOSYSTEM");
    {
      glue::GilReleased unlocked;
      if (system_read) {
        system_values = RunGitConfig(
            {"config", "--system", "-z", "--show-origin", "--get-all", "credential.helper"},
            folder);
      }
      global_values = RunGitConfig(
          {"config", "--global", "-z", "--show-origin", "--get-all", "credential.helper"}, folder);
    }
    // The files holding earlier helpers: each is edited where they stand
    // (the configuration editor, so only their lines change), and what goes
    // is kept, once the new file is whole, as the commands that give the
    // file back byte for byte. A system file git may not write keeps its
    // values.
    struct Holder {
      std::string file;
      bool system = false;
    };
    std::vector<Holder> holders;
    const auto hold = [&](const std::string& origin, bool system) {
      const std::string file = git::OriginFile(origin);
      if (file.empty()) return;
      for (const Holder& h : holders) {
        if (h.file == file) return;
      }
      holders.push_back({file, system});
    };
    for (const auto& [origin, value] : ListedValues(system_values, true)) {
      if (MayWrite(origin)) hold(origin, true);
    }
    bool ours_there = false;
    for (const auto& [origin, value] : ListedValues(global_values, true)) {
      if (value == helper_cmd) {
        ours_there = true;
      } else {
        hold(origin, false);
      }
    }
    const Keeper keeper = OpenKeeper();
    for (const Holder& holder : holders) {
      KeptEdit kept(keeper, holder.file);
      const Status edited = glue::WithoutGil([&] {
        Status done = git::EditConfigFile(
            holder.file,
            [&](std::string_view text) -> Result<std::optional<std::string>> {
              Result<git::DroppedVariables> result =
                  git::DropConfigVariablesIf(text, [&](const git::ConfigVariable& v) {
                    return v.key == "credential.helper" && v.value != helper_cmd;
                  });
              if (!result.ok()) return result.status();
              if (result->dropped.empty()) return std::optional<std::string>();
              return std::optional<std::string>(std::move(result->text));
            },
            git::ConfigLink::kFollow, kept.Hook());
        kept.Settle(done);
        return done;
      });
      if (!kept.not_kept().ok()) {
        Say("[git] warning: the earlier credential.helper settings stay, as " +
            NotKept(kept.not_kept()));
      } else if (!edited.ok()) {
        Say("[git] warning: could not remove the earlier " +
            std::string(holder.system ? "system" : "global") + " credential.helper settings from " +
            holder.file + ": " + edited.message());
      }
    }
    {
      glue::GilReleased unlocked;
      if (!ours_there) {
        set =
            RunGitConfig({"config", "--global", "--add", "credential.helper", helper_cmd}, folder);
      } else {
        set.kind = proc::ProcessOutcome::Kind::kExited;
        set.code = 0;
      }
    }
    if (set.kind != proc::ProcessOutcome::Kind::kExited || set.code != 0) {
      std::string why =
          set.kind == proc::ProcessOutcome::Kind::kExited
              ? py::bytes(set.err)
                    .attr("decode")("utf-8", "replace")
                    .attr("strip")()
                    .cast<std::string>()
              : (set.kind == proc::ProcessOutcome::Kind::kTimedOut ? std::string(git::kTimedOutText)
                                                                   : set.error);
      // A git ended by a signal (past a file size limit) says nothing itself.
      if (set.kind == proc::ProcessOutcome::Kind::kExited && set.code < 0 && why.empty())
        why = text::StripCSpace(git::KilledText(-set.code));
      Say("[git] warning: could not set the global credential.helper: " + why);
      return false;
    }
    Say("[git] installed global credential helper: " + helper_cmd);
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    Say("[git] warning: could not install the git credential helper: " + ErrorText(e));
  } catch (const std::exception& e) {
    Say(std::string("[git] warning: could not install the git credential helper: ") + e.what());
  }
  return false;
}

// The sweep of stale GitHub credentials, global and in the workspace: run
// whether or not the helper could be installed (a full disk, a file size
// limit), so a token is never left in a file unnamed: each one that cannot
// be removed is named in its own warning.
void SweepStaleGithubCredentials(py::handle module) {
  try {
    const OncePerFileWarnings once;
    module.attr("_clear_stale_github_auth_rules")(py::arg("cwd") = py::none());
    SweepWorkspace(module);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    Say("[git] warning: could not sweep stale GitHub credentials: " + ErrorText(e));
  } catch (const std::exception& e) {
    Say(std::string("[git] warning: could not sweep stale GitHub credentials: ") + e.what());
  }
}

}  // namespace

py::object GitRefreshAuth(py::handle module) {
  std::string cwd;
  if (std::optional<py::object> refused = WorkFolder(module, &cwd)) return *refused;
  const std::string token = glue::ReadHostConfig(module, glue::Unreadable::kEmpty).github_token;
  module.attr("_setup_git_auth")(cwd, glue::ConfigStr(token));
  py::dict reply;
  reply["ok"] = true;
  reply["token_configured"] = !token.empty();
  reply["path"] = cwd;
  return glue::Reply(module, reply);
}

void DefineGithubSignIn(py::module_& module) {
  py::class_<PyStopEvent>(module, "_SignInStopEvent")
      .def("set", &PyStopEvent::set)
      .def("is_set", &PyStopEvent::is_set)
      .def("wait", &PyStopEvent::wait, py::arg("timeout") = py::none());
  py::class_<PyResult>(module, "_SignInResult")
      .def_property_readonly("token", &PyResult::token)
      .def_property_readonly("done", &PyResult::done)
      .def_property_readonly("error", &PyResult::error);
  py::class_<PyPending>(module, "_PendingSignIn")
      .def_property_readonly("thread", &PyPending::thread)
      .def_property_readonly("stop_event", &PyPending::stop_event)
      .def_property_readonly("result", &PyPending::result);

  module.attr("_github_oauth_pending") = py::dict();
  module.attr("GITHUB_CLIENT_ID") = "Kq7rTzW2mXbN4pLs9dVe";
  module.attr("GITHUB_SCOPES") = "repo,read:org,gist";
  module.attr("GITHUB_WEB_URL") = "https://github.com";
  module.attr("GITHUB_API_URL") = "https://api.github.com";
  // Seconds a finished sign-in stays answerable, and the factor applied to
  // every wait of the poll loop; both read when a sign-in starts.
  module.attr("GITHUB_CLEANUP_DELAY") = kCleanupDelaySeconds;
  module.attr("GITHUB_POLL_TIME_SCALE") = 1.0;

  py::handle m = module;
  module.def(
      "_make_github_request",
      [m](py::object url, py::object data) { return MakeGithubRequest(m, url, data); },
      py::arg("url"), py::arg("data"));
  module.def("_get_helper_script_target_path", &HelperTargetPath);
  module.def("_get_bundled_helper_source_path", [m] { return HelperSourcePath(m); });
  module.def(
      "_clear_local_credential_override",
      [m](py::object project_dir) {
        return ClearLocalCredentialOverride(m, std::move(project_dir));
      },
      py::arg("project_dir"));
  module.def("_install_git_credential_helper", [m] {
    // Every git reads the global and system files: one git would wait on
    // stops the installation and every sweep, and is named.
    if (const std::string bad = IrregularConfigFile(std::string(), true); !bad.empty()) {
      Say("[git] warning: could not install the git credential helper or sweep stale GitHub "
          "credentials: " +
          IrregularConfigWarning(bad));
      return false;
    }
    const bool installed = InstallGitCredentialHelper(m);
    // A git the routes do not support sweeps nothing either.
    if (CheckGitVersion().ok()) SweepStaleGithubCredentials(m);
    return installed;
  });
  // The token is accepted for the callers' sake: the helper reads the
  // stored one at every git call, so only the installation needs to run.
  module.def(
      "_refresh_all_project_git_auth",
      [m](py::object) {
        // A token save answers at once, naming the file git would wait on.
        if (const std::string bad = IrregularConfigFile(std::string(), true); !bad.empty()) {
          throw std::runtime_error("the git credential helper was not installed: " +
                                   IrregularConfigWarning(bad));
        }
        try {
          m.attr("_install_git_credential_helper")();
        } catch (py::error_already_set& e) {
          if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
          Say("[git] warning: _install_git_credential_helper failed: " + ErrorText(e));
        }
        return 0;
      },
      py::arg("token") = py::none());
}

}  // namespace quillon::git_bind

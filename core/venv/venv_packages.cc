// GET /api/venv/packages: what is installed in the stored environment, by
// what the stored folder holds (system pip, Go modules, Cargo.toml, npm, or
// the environment's own pip with a bootstrap as last resort).
//
// Safety contract: `venv_path` comes from the configuration, which a create
// or activate request, a hand edit or another program may have set: it is
// only ever used as a path (a program path in an argument vector, a working
// folder, a file to read), never as shell text, so it cannot run a command.
// Every run is bounded by its time limit, and the first run of a case that
// times out ends the case (its empty answer, saying so in "error"), so a
// pip that hangs costs one time limit, not one per fallback; a case whose
// every source failed says so too; a tool or file that fails otherwise, or
// prints something other than the promised shape, only moves on to the
// next fallback. Listings are read as they arrive (a tool's output, a
// project file a block at a time) and keep at most the entry budgets of
// package_parsers.h, so what a tool prints or a file holds never becomes
// more than that; a listing cut by them says "truncated": true.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/decode.h"
#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/venv/venv_flows.h"
#include "core/venv/venv_paths.h"

namespace quillon::venv {
namespace {

using Kind = proc::ProcessOutcome::Kind;

bool Exists(const std::string& path) {
  struct stat st;
  return path.find('\0') == std::string::npos && stat(path.c_str(), &st) == 0;
}

// The Python-environment case's empty answer.
Json NoPackages() { return Json{{"packages", Json::array()}}; }

// An empty answer that says why nothing was read, so an empty list is
// never taken for an environment without packages.
Json Unread(Json empty, const std::string& why) {
  empty["error"] = why + "; the packages were not read";
  return empty;
}

std::string DidNotFinish(const std::string& what, milliseconds limit) {
  const long long ms = limit.count();
  std::string seconds = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string part = std::to_string(1000 + ms % 1000).substr(1);
    while (part.back() == '0') part.pop_back();
    seconds += "." + part;
  }
  return what + " did not finish within " + seconds + " s";
}

// The reply members of a listing: its entries, then `extra` in order, then
// "truncated": true when a budget cut it.
Json Answer(PackageList&& list, Json extra) {
  Json out{{"packages", std::move(list.entries)}};
  for (auto& [key, value] : extra.items()) out[key] = std::move(value);
  if (list.truncated) out["truncated"] = true;
  return out;
}

Json Typed(PackageList&& list, const char* type) {
  return Answer(std::move(list), Json{{"project_type", type}});
}

Json TypedEmpty(const char* type) {
  return Json{{"packages", Json::array()}, {"project_type", type}};
}

std::vector<std::string> WithVariables(std::vector<std::string> env,
                                       const std::vector<std::string>& overrides) {
  for (const std::string& o : overrides) {
    const std::string prefix = o.substr(0, o.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    env.push_back(o);
  }
  return env;
}

std::string Variable(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& e : env) {
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  }
  return "";
}

// A listing's output goes to `reader` as it arrives, and none of it is
// kept; its error output is never read, so none is kept. A bootstrap
// (no reader) keeps nothing.
proc::ProcessOutcome Run(Seams& seams, std::vector<std::string> argv, const std::string& cwd,
                         const std::vector<std::string>& env, milliseconds timeout,
                         PieceReader* reader, bool* over = nullptr) {
  proc::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = cwd;
  spec.env = env;
  spec.timeout = timeout;
  spec.out_budget = proc::OutputBudget{0};
  spec.err_budget = proc::OutputBudget{0};
  if (reader != nullptr) {
    // Past the listing output budget the run is ended and *over says why.
    spec.out_sink = [reader, over, limit = seams.listing_output_bytes,
                     seen = size_t{0}](std::string_view piece) mutable {
      seen += piece.size();
      if (seen > limit) {
        if (over != nullptr) *over = true;
        return false;
      }
      if (!reader->Feed(piece)) return false;
      // A full list takes nothing more: the child is ended at once rather
      // than read on, at parse cost, to its output or time limit.
      if (reader->Full()) {
        if (over != nullptr) *over = true;
        return false;
      }
      return true;
    };
  }
  return seams.runner.Run(spec);
}

bool ExitedZero(const proc::ProcessOutcome& o) { return o.kind == Kind::kExited && o.code == 0; }

// One listing run read by `reader`: its entries when it exited 0 and its
// output was of use.
std::optional<PackageList> Listing(Seams& seams, std::vector<std::string> argv,
                                   const std::string& cwd, const std::vector<std::string>& env,
                                   std::unique_ptr<PieceReader> reader,
                                   proc::ProcessOutcome* outcome) {
  bool over = false;
  *outcome = Run(seams, std::move(argv), cwd, env, seams.timeouts.listing, reader.get(), &over);
  if (over) return reader->Cut();
  if (!ExitedZero(*outcome)) return std::nullopt;
  return reader->Finish();
}

// A project file read a block at a time into `reader`, never past
// kProjectFileBytes (a larger file is of no use, as ReadProjectFile has
// it), and only a regular file (a FIFO or device is never opened).
std::optional<PackageList> ReadProjectListing(const std::string& path, PieceReader& reader) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > kProjectFileBytes) {
    close(fd);
    return std::nullopt;
  }
  char buf[65536];
  size_t total = 0;
  bool usable = true;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      usable = false;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > kProjectFileBytes) {  // grew while it was read
      usable = false;
      break;
    }
    if (!reader.Feed(std::string_view(buf, static_cast<size_t>(n)))) {
      usable = false;
      break;
    }
  }
  close(fd);
  if (!usable) return std::nullopt;
  return reader.Finish();
}

Json SystemCase(const HostView& host, Seams& seams) {
  std::vector<std::string> env = host.environment;
  if (!host.host_in_venv) env = WithVariables(std::move(env), {"PIP_BREAK_SYSTEM_PACKAGES=1"});
  const std::vector<std::vector<std::string>> attempts = {
      {host.default_python, "-m", "pip", "list", "--format=json"},
      {"python", "-m", "pip", "list", "--format=json"},
      {"pip3", "list", "--format=json"},
      {"pip", "list", "--format=json"},
  };
  const Json empty{{"packages", Json::array()}, {"system_packages", true}};
  for (const auto& argv : attempts) {
    proc::ProcessOutcome o;
    std::optional<PackageList> list = Listing(seams, argv, "", env, PipListReader(true), &o);
    // The attempts are the system's pips, most often one installation
    // reached by several names: after one hangs, the rest are not tried.
    if (o.kind == Kind::kTimedOut)
      return Unread(empty, DidNotFinish("pip list", seams.timeouts.listing));
    if (list) {
      return Answer(std::move(*list), Json{{"project_type", "python"}, {"system_packages", true}});
    }
  }
  return Unread(empty, "no pip of the system printed a package list");
}

Json GoCase(const HostView& host, const std::string& folder, Seams& seams) {
  proc::ProcessOutcome o;
  std::optional<PackageList> list =
      Listing(seams, {"go", "list", "-m", "all"}, folder, host.environment, GoModulesReader(), &o);
  if (!list) {
    return Unread(TypedEmpty("go"), o.kind == Kind::kTimedOut
                                        ? DidNotFinish("go list -m all", seams.timeouts.listing)
                                        : std::string("go list -m all printed no module list"));
  }
  return Typed(std::move(*list), "go");
}

Json RustCase(const std::string& folder) {
  const std::unique_ptr<PieceReader> reader = CargoDependenciesReader();
  std::optional<PackageList> list = ReadProjectListing(JoinPath(folder, "Cargo.toml"), *reader);
  if (!list) return Unread(TypedEmpty("rust"), "Cargo.toml could not be read");
  return Typed(std::move(*list), "rust");
}

Json NodeCase(const HostView& host, const std::string& modules, Seams& seams) {
  std::string project = DirName(modules);
  // npm's exit status is not looked at: it fails on a project with missing
  // or extra packages and still lists them; its error report alone (no
  // "dependencies") is of no use and the manifest is read instead.
  const std::unique_ptr<PieceReader> npm = NpmListReader();
  bool over = false;
  const proc::ProcessOutcome o = Run(seams, {"npm", "list", "--json", "--depth=0"},
                                     project.empty() ? std::string(".") : project, host.environment,
                                     seams.timeouts.listing, npm.get(), &over);
  if (over) {
    if (std::optional<PackageList> list = npm->Cut()) return Typed(std::move(*list), "node");
  } else if (o.kind == Kind::kExited) {
    if (std::optional<PackageList> list = npm->Finish()) return Typed(std::move(*list), "node");
  }
  const std::unique_ptr<PieceReader> manifest = PackageManifestReader();
  if (std::optional<PackageList> list =
          ReadProjectListing(JoinPath(project, "package.json"), *manifest)) {
    return Typed(std::move(*list), "node");
  }
  return Unread(
      TypedEmpty("node"),
      o.kind == Kind::kTimedOut
          ? DidNotFinish("npm list", seams.timeouts.listing) + " and package.json could not be read"
          : std::string("neither npm list nor package.json gave a package list"));
}

// pip's answer from one run: exit 0 and output that is one JSON array, the
// shape the front end is promised; any other value is the next fallback's
// turn, as a failed run is.
std::optional<Json> PipAnswer(Seams& seams, std::vector<std::string> argv,
                              const std::vector<std::string>& env, proc::ProcessOutcome* o) {
  std::optional<PackageList> list =
      Listing(seams, std::move(argv), "", env, PipListReader(false), o);
  if (!list) return std::nullopt;
  return Typed(std::move(*list), "python");
}

Json EnvironmentCase(const HostView& host, const std::string& env_dir, Seams& seams) {
  std::vector<std::string> overrides = {"VIRTUAL_ENV=" + env_dir};
  const std::string bin = JoinPath(env_dir, "bin");
  if (!host.windows && IsDirectory(bin)) {
    const std::string old_path = Variable(host.environment, "PATH");
    overrides.push_back("PATH=" + (old_path.empty() ? bin : bin + ":" + old_path));
  }
  const std::vector<std::string> env = WithVariables(host.environment, overrides);
  const std::vector<std::string> list = {"list", "--format=json"};
  const auto with_list = [&](std::vector<std::string> head) {
    head.insert(head.end(), list.begin(), list.end());
    return head;
  };
  struct Candidate {
    std::vector<std::string> argv;
    bool module_run;  // "-m pip" runs are tried without an existence test
  };
  std::vector<Candidate> candidates;
  if (host.windows) {
    candidates = {{with_list({JoinPath(env_dir, "Scripts\\pip.exe")}), false},
                  {with_list({JoinPath(env_dir, "Scripts\\pip3.exe")}), false},
                  {with_list({JoinPath(env_dir, "Scripts\\python.exe"), "-m", "pip"}), true}};
  } else {
    candidates = {{with_list({JoinPath(env_dir, "bin/pip")}), false},
                  {with_list({JoinPath(env_dir, "bin/pip3")}), false},
                  {with_list({JoinPath(env_dir, "bin/python"), "-m", "pip"}), true},
                  {with_list({JoinPath(env_dir, "bin/python3"), "-m", "pip"}), true}};
  }
  // The environment's own tools all run its one interpreter and its pip:
  // once one of them times out (a pip that hangs on a lock or the network),
  // the others would hang as well, so the rest are skipped.
  const auto timed_out = [&] {
    return Unread(NoPackages(), DidNotFinish("pip list", seams.timeouts.listing));
  };
  for (const Candidate& c : candidates) {
    if (!c.module_run && !Exists(c.argv[0])) continue;
    proc::ProcessOutcome o;
    if (std::optional<Json> v = PipAnswer(seams, c.argv, env, &o)) return std::move(*v);
    if (o.kind == Kind::kTimedOut) return timed_out();
  }
  const auto interpreter = [&](const char* name) {
    return host.windows ? JoinPath(env_dir, "Scripts\\python.exe")
                        : JoinPath(env_dir, std::string("bin/") + name);
  };
  for (const char* name : {"python3", "python"}) {
    const std::string python = interpreter(name);
    if (!Exists(python)) continue;
    proc::ProcessOutcome o;
    if (std::optional<Json> v = PipAnswer(seams, with_list({python, "-m", "pip"}), env, &o)) {
      return std::move(*v);
    }
    if (o.kind == Kind::kTimedOut) return timed_out();
  }
  std::string python = interpreter("python3");
  if (!host.windows && !Exists(python)) python = interpreter("python");
  if (Exists(python)) {
    const proc::ProcessOutcome boot =
        Run(seams, {python, "-m", "ensurepip", "--upgrade", "--default-pip"}, "", env,
            seams.timeouts.pip_bootstrap, nullptr);
    if (boot.kind == Kind::kTimedOut) {
      return Unread(NoPackages(),
                    DidNotFinish("pip's bootstrap (ensurepip)", seams.timeouts.pip_bootstrap));
    }
    if (boot.kind == Kind::kExited) {
      proc::ProcessOutcome o;
      if (std::optional<Json> v = PipAnswer(seams, with_list({python, "-m", "pip"}), env, &o)) {
        return std::move(*v);
      }
      if (o.kind == Kind::kTimedOut) return timed_out();
    }
  }
  return Unread(NoPackages(), "no pip of the environment printed a package list");
}

}  // namespace

Json ListPackages(const HostView& host, Seams& seams) {
  const std::string& v = host.venv_path;
  if (v.empty() || !Exists(v)) return SystemCase(host, seams);
  if (IsRegularFile(JoinPath(v, "go.mod")))
    return GoCase(host, DirName(JoinPath(v, "go.mod")), seams);
  if (IsRegularFile(JoinPath(v, "Cargo.toml"))) return RustCase(v);
  if (EndsWith(v, "node_modules") && IsDirectory(v)) return NodeCase(host, v, seams);
  return EnvironmentCase(host, v, seams);
}

}  // namespace quillon::venv

// GET /api/venv/packages: what is installed in the stored environment, by
// what the stored folder holds (system pip, Go modules, Cargo.toml, npm, or
// a Python environment's own metadata files, read and never run).
//
// Safety contract: `venv_path` comes from the configuration, which a create
// or activate request, a hand edit or another program may have set: it is
// only ever used as a path (a working folder, a file to read), never as
// shell text or a program, so it cannot run a command. A Python
// environment's folder is only read: no program or file of it runs.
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
#include "core/venv/installed_dists.h"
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

// The environment's own files say what is installed: its metadata is read
// and nothing of it runs (its interpreter, its pip and its .pth files are
// a cloned repository's as often as not).
Json EnvironmentCase(const HostView& host, const std::string& env_dir) {
  InstalledListing found =
      ListInstalledDistributions(env_dir, Variable(host.environment, "HOME"), host.windows);
  if (!found.searched) {
    return Unread(NoPackages(), "the environment holds no site-packages folder");
  }
  return Typed(std::move(found.list), "python");
}

}  // namespace

Json ListPackages(const HostView& host, Seams& seams) {
  const std::string& v = host.venv_path;
  if (v.empty() || !Exists(v)) return SystemCase(host, seams);
  if (IsRegularFile(JoinPath(v, "go.mod")))
    return GoCase(host, DirName(JoinPath(v, "go.mod")), seams);
  if (IsRegularFile(JoinPath(v, "Cargo.toml"))) return RustCase(v);
  if (EndsWith(v, "node_modules") && IsDirectory(v)) return NodeCase(host, v, seams);
  return EnvironmentCase(host, v);
}

}  // namespace quillon::venv

// GET /api/venv/packages: what is installed in the stored environment, by
// what the stored folder holds (system pip, Go modules, Cargo.toml, npm, or
// the environment's own pip with a bootstrap as last resort).
//
// Safety contract: `venv_path` comes from the configuration, which a create
// or activate request, a hand edit or another program may have set: it is
// only ever used as a path (a program path in an argument vector, a working
// folder, a file to read), never as shell text, so it cannot run a command.
// Every run is bounded by its time limit, and the first run of a case that
// times out ends the case (its empty answer), so a pip that hangs costs one
// time limit, not one per fallback; a tool or file that fails otherwise, or
// prints something other than the promised shape, only moves on to the
// next fallback.
#include <sys/stat.h>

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

Json Entries(const std::vector<PackageEntry>& entries) {
  Json out = Json::array();
  for (const PackageEntry& e : entries)
    out.push_back(Json{{"name", e.name}, {"version", e.version}});
  return out;
}

// The Python-environment case's empty answer.
Json NoPackages() { return Json{{"packages", Json::array()}}; }

Json Typed(Json packages, const char* type) {
  return Json{{"packages", std::move(packages)}, {"project_type", type}};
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

// A listing keeps the start of its output up to kListingOutput; its error
// output is never read, so none is kept. A bootstrap keeps nothing.
proc::ProcessOutcome Run(Seams& seams, std::vector<std::string> argv, const std::string& cwd,
                         const std::vector<std::string>& env, milliseconds timeout,
                         proc::OutputBudget out_budget = proc::kListingOutput) {
  proc::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = cwd;
  spec.env = env;
  spec.timeout = timeout;
  spec.out_budget = out_budget;
  spec.err_budget = proc::OutputBudget{0};
  return seams.runner.Run(spec);
}

// A listing longer than its budget is cut, and a cut listing is never taken
// for the whole one.
bool Complete(const proc::ProcessOutcome& o) { return o.kind == Kind::kExited && !o.out_cut; }

bool ExitedZero(const proc::ProcessOutcome& o) { return Complete(o) && o.code == 0; }

Json SystemCase(const HostView& host, Seams& seams) {
  std::vector<std::string> env = host.environment;
  if (!host.host_in_venv) env = WithVariables(std::move(env), {"PIP_BREAK_SYSTEM_PACKAGES=1"});
  const std::vector<std::vector<std::string>> attempts = {
      {host.default_python, "-m", "pip", "list", "--format=json"},
      {"python", "-m", "pip", "list", "--format=json"},
      {"pip3", "list", "--format=json"},
      {"pip", "list", "--format=json"},
  };
  for (const auto& argv : attempts) {
    const proc::ProcessOutcome o = Run(seams, argv, "", env, seams.timeouts.listing);
    // The attempts are the system's pips, most often one installation
    // reached by several names: after one hangs, the rest are not tried.
    if (o.kind == Kind::kTimedOut) break;
    if (!ExitedZero(o)) continue;
    if (std::optional<Json> list = ParseSystemPipList(DecodeOutput(o.out))) {
      return Json{{"packages", *list}, {"project_type", "python"}, {"system_packages", true}};
    }
  }
  return Json{{"packages", Json::array()}, {"system_packages", true}};
}

Json GoCase(const HostView& host, const std::string& folder, Seams& seams) {
  const proc::ProcessOutcome o =
      Run(seams, {"go", "list", "-m", "all"}, folder, host.environment, seams.timeouts.listing);
  if (!ExitedZero(o) || !IsValidUtf8(o.out)) return Typed(Json::array(), "go");
  return Typed(Entries(ParseGoModules(o.out)), "go");
}

Json RustCase(const std::string& folder) {
  const Result<std::string> bytes = ReadProjectFile(JoinPath(folder, "Cargo.toml"));
  if (!bytes.ok()) return Typed(Json::array(), "rust");
  std::optional<std::vector<PackageEntry>> deps = ParseCargoDependencies(*bytes);
  return Typed(deps ? Entries(*deps) : Json::array(), "rust");
}

Json NodeCase(const HostView& host, const std::string& modules, Seams& seams) {
  std::string project = DirName(modules);
  const proc::ProcessOutcome o =
      Run(seams, {"npm", "list", "--json", "--depth=0"},
          project.empty() ? std::string(".") : project, host.environment, seams.timeouts.listing);
  if (Complete(o) && !o.out.empty()) {
    if (std::optional<std::vector<PackageEntry>> deps = ParseNpmList(o.out)) {
      return Typed(Entries(*deps), "node");
    }
  }
  if (const Result<std::string> bytes = ReadProjectFile(JoinPath(project, "package.json"));
      bytes.ok()) {
    if (std::optional<std::vector<PackageEntry>> deps = ParsePackageManifest(*bytes)) {
      return Typed(Entries(*deps), "node");
    }
  }
  return Typed(Json::array(), "node");
}

// pip's answer from one run: exit 0 and output that is one JSON array, the
// shape the front end is promised; any other value is the next fallback's
// turn, as a failed run is.
std::optional<Json> PipAnswer(const proc::ProcessOutcome& o) {
  if (!ExitedZero(o)) return std::nullopt;
  std::optional<Json> value = ParseJson(DecodeOutput(o.out));
  if (!value || !value->is_array()) return std::nullopt;
  return value;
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
  for (const Candidate& c : candidates) {
    if (!c.module_run && !Exists(c.argv[0])) continue;
    const proc::ProcessOutcome o = Run(seams, c.argv, "", env, seams.timeouts.listing);
    if (std::optional<Json> v = PipAnswer(o)) return Typed(*v, "python");
    if (o.kind == Kind::kTimedOut) return NoPackages();
  }
  const auto interpreter = [&](const char* name) {
    return host.windows ? JoinPath(env_dir, "Scripts\\python.exe")
                        : JoinPath(env_dir, std::string("bin/") + name);
  };
  for (const char* name : {"python3", "python"}) {
    const std::string python = interpreter(name);
    if (!Exists(python)) continue;
    const proc::ProcessOutcome o =
        Run(seams, with_list({python, "-m", "pip"}), "", env, seams.timeouts.listing);
    if (std::optional<Json> v = PipAnswer(o)) return Typed(*v, "python");
    if (o.kind == Kind::kTimedOut) return NoPackages();
  }
  std::string python = interpreter("python3");
  if (!host.windows && !Exists(python)) python = interpreter("python");
  if (Exists(python)) {
    const proc::ProcessOutcome boot =
        Run(seams, {python, "-m", "ensurepip", "--upgrade", "--default-pip"}, "", env,
            seams.timeouts.pip_bootstrap, proc::OutputBudget{0});
    if (boot.kind == Kind::kExited) {
      if (std::optional<Json> v = PipAnswer(
              Run(seams, with_list({python, "-m", "pip"}), "", env, seams.timeouts.listing))) {
        return Typed(*v, "python");
      }
    }
  }
  return NoPackages();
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

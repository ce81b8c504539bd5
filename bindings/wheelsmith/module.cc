// wheelsmith: the package build script. Loading the module is running the
// build: the module body defines the build's settings and helpers, then
// calls setuptools' setup(), which runs the command the packaging front end
// asked for (host/setup.py is the two-line shim that loads it).
//
// Source mode (the default) is the development install over the modules
// that the CMake build wrote in place; a distribution built in it holds no
// module, and the build says so on standard error. Compiled mode
// (QUILLON_CYTHON_BUILD=1) builds every C++ module of the project at once
// (in parallel, into build-wheel/), reports each one, and fails unless all
// of them built; the wheel then carries the built modules, the host's
// Python files, the routes package, the scripts and static/.
//
// Safety contract: no shell is ever involved (cmake runs from an argument
// vector); static/ is copied without following a link that leaves it; a
// failed module fails the build instead of shipping a wheel without it, and
// a file that is not a loadable module (a link cut short) is linked again
// or fails the build, never shipped.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/pack/wheel_rules.h"

namespace quillon::pack_bind {
namespace {

namespace py = pybind11;
using namespace quillon::pack;  // NOLINT: the build rules are this file's vocabulary

constexpr char kDoc[] =
    "setup.py - Quillon package configuration\n\n"
    "Development (source) install:  pip install -e .\n"
    "Compiled wheel:               QUILLON_CYTHON_BUILD=1 python setup.py bdist_wheel\n\n"
    "A compiled wheel holds modules built for one platform: build once per platform.\n";

constexpr char kVersionPattern[] = R"(^version\s*=\s*["\']([^"\']+)["\'])";

// What the shipped server imports, so that installing the package pulls it:
// the web framework, the QR route's qrcode and Pillow, and the grammar
// packages of the symbol index. Those are pinned to the versions the project
// is tested with (requirements.txt): their parse tables must be of a
// language version that the tree-sitter runtime the module links can read,
// and a newer grammar release may be of a newer one.
constexpr const char* kRequirements[] = {
    "Flask>=3.0.0,<4",
    "qrcode>=8.0",
    "Pillow>=10.0",
    "tree-sitter-python==0.23.6",
    "tree-sitter-javascript==0.23.1",
    "tree-sitter-typescript==0.23.2",
    "tree-sitter-go==0.23.4",
};

// The modules are CPython 3.12 extension modules (the build finds exactly
// that version) for Linux: the metadata says so (the classifiers below).
constexpr char kRequiresPython[] = "==3.12.*";

// Source mode builds a package of the Python files only. Said loudly where
// a distribution is built (an editable install uses the modules the CMake
// build wrote in place, so it is not warned about).
constexpr char kSourceBuildWarning[] =
    "\n"
    "**********************************************************************\n"
    "  quillon: SOURCE BUILD - this package carries NO compiled modules.\n"
    "  Installed on its own, its server has no routes and refuses to start.\n"
    "  The working package is the compiled wheel:\n"
    "    QUILLON_CYTHON_BUILD=1 python -m pip wheel --no-build-isolation --no-deps -w dist ./host\n"
    "**********************************************************************\n";

// setuptools commands that make a distribution or install one.
bool BuildsADistribution(py::handle argv) {
  for (py::handle arg : argv) {
    const std::string a = py::str(arg).cast<std::string>();
    if (a == "bdist_wheel" || a == "bdist" || a == "bdist_egg" || a == "sdist" || a == "install" ||
        a == "build") {
      return true;
    }
  }
  return false;
}

bool OnWindows() {
  return py::module_::import("sys").attr("platform").cast<std::string>() == "win32";
}

std::string RequireStr(py::handle value, const char* arg) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(arg) + " must be str, not " +
                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  }
  return value.cast<std::string>();
}

// The module's current settings (read at each use, so a caller's change to
// them counts).
Selection CurrentSelection(py::handle m) {
  Selection s;
  s.windows = OnWindows();
  for (py::handle v : m.attr("EXCLUDE_DIRS")) s.exclude_dirs.insert(py::str(v).cast<std::string>());
  for (py::handle v : m.attr("EXCLUDE_FILES"))
    s.exclude_files.push_back(py::str(v).cast<std::string>());
  for (py::handle v : m.attr("KEEP_AS_PY")) s.keep_as_py.insert(py::str(v).cast<std::string>());
  for (py::handle v : m.attr("KEEP_AS_PY_PATTERNS"))
    s.keep_as_py_patterns.push_back(py::str(v).cast<std::string>());
  return s;
}

void Print(const std::string& text, const char* end = "\n") {
  py::print(py::str(text), py::arg("end") = end, py::arg("flush") = true);
}

// A build tool of the compiled mode: from the interpreter's own environment
// first, then PATH; "" when there is none.
// The program a pip-installed tool package ships (the cmake package's
// CMAKE_BIN_DIR, the ninja package's BIN_DIR), when it is a program and
// not a script: run directly it needs no launcher. The package's command
// in the venv's bin may be pip's launcher, which for a venv below a path
// holding a backtick or dollar sign is a /bin/sh script that hands that
// path to the shell. "" when there is none.
std::string PackagedTool(const char* name, const char* bin_dir_attr) {
  try {
    py::object os = py::module_::import("os");
    py::object dir = py::getattr(py::module_::import(name), bin_dir_attr, py::none());
    if (dir.is_none()) return {};
    const std::string path = os.attr("path").attr("join")(dir, name).cast<std::string>();
    if (!os.attr("access")(path, os.attr("X_OK")).cast<bool>()) return {};
    py::object file = py::module_::import("builtins").attr("open")(path, "rb");
    const std::string head = file.attr("read")(2).cast<std::string>();
    file.attr("close")();
    return head == "#!" ? std::string() : path;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    return {};
  }
}

std::string FindTool(const char* name) {
  const std::string_view tool(name);
  if (tool == "cmake" || tool == "ninja") {
    std::string packaged = PackagedTool(name, tool == "cmake" ? "CMAKE_BIN_DIR" : "BIN_DIR");
    if (!packaged.empty()) return packaged;
  }
  py::object os = py::module_::import("os");
  py::object sys = py::module_::import("sys");
  py::object shutil = py::module_::import("shutil");
  py::object bin = os.attr("path").attr("dirname")(sys.attr("executable"));
  py::object beside = os.attr("path").attr("join")(bin, name);
  if (os.attr("access")(beside, os.attr("X_OK")).cast<bool>()) return beside.cast<std::string>();
  py::object found = shutil.attr("which")(name);
  return found.is_none() ? std::string() : found.cast<std::string>();
}

std::string FindCmake() {
  std::string cmake = FindTool("cmake");
  if (cmake.empty()) throw py::import_error("the compiled build needs cmake (pip install cmake)");
  return cmake;
}

// CMAKE_BUILD_PARALLEL_LEVEL as a number of compile jobs from 1 to 1024,
// or 0 when it is unset or anything else.
unsigned ParallelLevel() {
  if (const char* level = std::getenv("CMAKE_BUILD_PARALLEL_LEVEL")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(level, &end, 10);
    if (*level >= '0' && *level <= '9' && *end == '\0' && n > 0 && n <= 1024)
      return static_cast<unsigned>(n);
  }
  return 0;
}

// Compile jobs at once: CMAKE_BUILD_PARALLEL_LEVEL when it is a positive
// number (as for any CMake build), else the number of cores.
unsigned BuildJobs() {
  if (const unsigned level = ParallelLevel()) return level;
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Command {
  int code;
  std::string output;
};

Command RunTool(const std::vector<std::string>& argv, py::object env = py::none()) {
  py::object subprocess = py::module_::import("subprocess");
  py::object done =
      subprocess.attr("run")(argv, py::arg("stdin") = subprocess.attr("DEVNULL"),
                             py::arg("stdout") = subprocess.attr("PIPE"),
                             py::arg("stderr") = subprocess.attr("STDOUT"), py::arg("env") = env);
  std::string out = done.attr("stdout").attr("decode")("utf-8", "replace").cast<std::string>();
  return {done.attr("returncode").cast<int>(), out};
}

std::string LastLines(const std::string& text, size_t count) {
  size_t pos = text.size();
  while (pos > 0 && (text[pos - 1] == '\n' || text[pos - 1] == ' ')) --pos;
  const size_t end = pos;
  for (size_t seen = 0; pos > 0; --pos) {
    if (text[pos - 1] == '\n' && ++seen == count) break;
  }
  std::string tail = text.substr(pos, end - pos);
  std::replace(tail.begin(), tail.end(), '\n', ' ');
  return tail;
}

// The lines of a failed build that say why: the compiler's and CMake's
// error lines (the first three), else the output's last lines.
std::string FailureCause(const std::string& output) {
  std::string cause;
  int found = 0;
  size_t start = 0;
  while (start < output.size() && found < 3) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (line.find("error:") != std::string::npos || line.find("CMake Error") != std::string::npos ||
        line.find("undefined reference") != std::string::npos) {
      cause += (cause.empty() ? "" : " ") + line;
      ++found;
    }
    start = end + 1;
  }
  return cause.empty() ? LastLines(output, 3) : cause;
}

// The deliverables: one CMake target per folder of bindings/ (the shared
// glue and this build script aside).
std::vector<std::string> Deliverables(py::handle m, const std::string& source_root) {
  py::object os = py::module_::import("os");
  const Selection selection = CurrentSelection(m);
  std::vector<std::string> names;
  const std::string bindings = source_root + "/bindings";
  for (py::handle entry : os.attr("listdir")(bindings)) {
    const std::string name = entry.cast<std::string>();
    // The folder names are module names here, not folders of the package
    // walk: only the build script itself is left out, as its file would be.
    if (name == "common" || ShouldExcludeFile(selection, name + ".py")) continue;
    if (os.attr("path").attr("isdir")(bindings + "/" + name).cast<bool>()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Where the target's module landed below `out`, relative to it, or "".
std::string BuiltModule(const std::string& out, const std::string& target) {
  py::object glob = py::module_::import("glob");
  py::object os = py::module_::import("os");
  for (const std::string& folder : {out + "/routes", out}) {
    py::list hits = glob.attr("glob")(folder + "/" + target + ".*.so") +
                    glob.attr("glob")(folder + "/" + target + ".so") +
                    glob.attr("glob")(folder + "/" + target + ".*.pyd");
    if (py::len(hits) > 0) return os.attr("path").attr("relpath")(hits[0], out).cast<std::string>();
  }
  return "";
}

// Why the file at `path` is not a module Python can load, or "" when it
// is: the dynamic loader must map it with every symbol resolved and find
// its PyInit_<target>. A link cut short (a file-size limit, the OOM killer)
// can leave a file of the module's name that is none of these, dated after
// its inputs. Loaded in a child of the build's own interpreter, so nothing
// of it runs here.
std::string WhyNotLoadable(const std::string& python, const std::string& path,
                           const std::string& target) {
  static constexpr char kLoad[] =
      "import ctypes, os, sys\n"
      "try:\n"
      "    getattr(ctypes.CDLL(sys.argv[1], mode=os.RTLD_NOW | os.RTLD_LOCAL), 'PyInit_' + "
      "sys.argv[2])\n"
      "except (OSError, AttributeError) as e:\n"
      "    sys.exit(str(e))\n";
  const Command loaded = RunTool({python, "-c", kLoad, path, target});
  if (loaded.code == 0) return "";
  // A file cut short can be mapped past its end: the loader dies of SIGBUS.
  if (loaded.code < 0) return "the loader was killed by signal " + std::to_string(-loaded.code);
  const std::string why = LastLines(loaded.output, 1);
  return why.empty() ? "exit status " + std::to_string(loaded.code) : why;
}

py::list GetCompiledExtensions(py::module_ m) {
  const std::string cmake = FindCmake();
  py::object os = py::module_::import("os");
  const std::string project_root = os.attr("path")
                                       .attr("realpath")(os.attr("path").attr("dirname")(
                                           os.attr("path").attr("abspath")(m.attr("__file__"))))
                                       .cast<std::string>();
  const std::string source_root = os.attr("path").attr("dirname")(project_root).cast<std::string>();
  if (!os.attr("path").attr("isfile")(source_root + "/CMakeLists.txt").cast<bool>()) {
    throw py::value_error(
        "the compiled build runs from a source checkout (no CMakeLists.txt beside " + project_root +
        ")");
  }
  const std::vector<std::string> targets = Deliverables(m, source_root);
  if (targets.empty()) return py::list();
  m.attr("_compiled_module_names") = py::set();
  py::set compiled_names = m.attr("_compiled_module_names");
  py::dict artifacts;
  m.attr("_built_modules") = artifacts;

  const std::string build_dir = source_root + "/build-wheel";
  const std::string out = build_dir + "/modules";
  const std::string python =
      py::str(py::module_::import("sys").attr("executable")).cast<std::string>();
  std::string pybind11_dir =
      py::module_::import("pybind11").attr("get_cmake_dir")().cast<std::string>();
  // The project's own build type, so the wheel ships the code the tests
  // ran (and ccache hands over the objects of `make setup`'s build);
  // stripped once linked.
  std::vector<std::string> configure = {cmake,
                                        "-S",
                                        source_root,
                                        "-B",
                                        build_dir,
                                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                                        "-DQUILLON_STRIP_MODULES=ON",
                                        "-DQUILLON_BUILD_TESTS=OFF",
                                        "-DQUILLON_HOST_DIR=" + out,
                                        "-DPython_EXECUTABLE=" + python,
                                        "-Dpybind11_DIR=" + pybind11_dir};
  // Ninja builds the modules' targets side by side; a folder configured
  // before keeps the generator it has.
  const bool configured_before =
      os.attr("path").attr("isfile")(build_dir + "/CMakeCache.txt").cast<bool>();
  const std::string ninja = FindTool("ninja");
  if (!ninja.empty() && !configured_before) {
    configure.insert(configure.end(), {"-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja});
  }
  // ccache, when installed and no launcher is named, with paths below the
  // checkout hashed relative to it (as scripts/setup.sh does; a folder
  // above it when its path holds a "$", which ccache would expand).
  py::dict env = os.attr("environ").attr("copy")();
  const std::string ccache = FindTool("ccache");
  if (!ccache.empty() && !env.contains("CMAKE_CXX_COMPILER_LAUNCHER") && !configured_before) {
    configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=" + ccache);
  }
  if (const std::string base = CcacheBaseDir(source_root); !base.empty()) {
    env.attr("setdefault")("CCACHE_BASEDIR", base);
  }
  env.attr("setdefault")("CCACHE_NOHASHDIR", "1");
  // A level the build ignores is kept from the tools too: cmake --build
  // rejects one that is not a positive number, and every module would fail
  // with the end of its usage text as the reason.
  const char* level = std::getenv("CMAKE_BUILD_PARALLEL_LEVEL");
  if (level != nullptr && *level != '\0' && ParallelLevel() == 0) {
    Print("  CMAKE_BUILD_PARALLEL_LEVEL=" +
          py::str(env["CMAKE_BUILD_PARALLEL_LEVEL"]).cast<std::string>() +
          " is not a number of jobs from 1 to 1024: ignored, building on " +
          std::to_string(BuildJobs()) + " jobs");
    env.attr("pop")("CMAKE_BUILD_PARALLEL_LEVEL");
  }
  const Command configured = RunTool(configure, env);
  if (configured.code != 0)
    throw py::value_error("cmake could not configure the build: " +
                          LastLines(configured.output, 5));

  // Every module at once, on every core: the loop below then finds each
  // one built and reports it. What fails here is the loop's to report: it
  // builds that module again on its own, which prints its error.
  std::vector<std::string> build_all = {
      cmake, "--build", build_dir, "--parallel", std::to_string(BuildJobs()), "--target"};
  build_all.insert(build_all.end(), targets.begin(), targets.end());
  RunTool(build_all, env);

  py::object extension = m.attr("Extension");
  const bool windows = OnWindows();
  py::list compiled;
  std::vector<std::string> failed;
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& target = targets[i];
    const bool top_level = target == "mirel_bridge";
    const std::string rel_path = (top_level ? "" : std::string("routes/")) + target + ".py";
    const std::string module_name = ModuleName(rel_path, windows);
    Print(ProgressText(i + 1, targets.size(), module_name), "");
    const Command built = RunTool({cmake, "--build", build_dir, "--target", target}, env);
    if (built.code != 0) {
      Print(FailedText(FailureCause(built.output)));
      failed.push_back(module_name);
      continue;
    }
    std::string artifact = BuiltModule(out, target);
    if (artifact.empty()) {
      Print("SKIPPED (no output)");
      failed.push_back(module_name);
      continue;
    }
    std::string broken = WhyNotLoadable(python, out + "/" + artifact, target);
    if (!broken.empty()) {
      // Taken for built but not a module (an earlier link cut short): linked
      // again from its objects, and checked again.
      os.attr("remove")(out + "/" + artifact);
      const Command again = RunTool({cmake, "--build", build_dir, "--target", target}, env);
      artifact = again.code == 0 ? BuiltModule(out, target) : "";
      broken = artifact.empty() ? FailureCause(again.output)
                                : WhyNotLoadable(python, out + "/" + artifact, target);
    }
    if (!broken.empty()) {
      Print(FailedText("not a loadable module: " + broken));
      failed.push_back(module_name);
      continue;
    }
    artifacts[py::str(module_name)] = out + "/" + artifact;
    compiled.append(
        extension(py::arg("name") = module_name,
                  py::arg("sources") = py::cast(std::vector<std::string>{rel_path}),
                  py::arg("extra_compile_args") = py::make_tuple(windows ? "/O2" : "-O2")));
    compiled_names.add(py::str(module_name));
    Print("OK");
  }
  Print(SummaryText(py::len(compiled), failed), "");
  if (!failed.empty()) {
    std::string names;
    for (const std::string& f : failed) names += (names.empty() ? "" : ", ") + f;
    throw py::value_error("the wheel needs every compiled module; not built: " + names);
  }
  return compiled;
}

// build_py: the base's copy, then static/ (links that leave it are not
// shipped) and the removal of compiled modules' top-level sources.
void BuildPyRun(py::module_ m, py::object self) {
  m.attr("_build_py").attr("run")(self);
  py::object os = py::module_::import("os");
  py::object shutil = py::module_::import("shutil");
  py::object here =
      os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(m.attr("__file__")));
  py::object static_src = os.attr("path").attr("join")(here, "static");
  py::object static_dst = os.attr("path").attr("join")(self.attr("build_lib"), "static");
  if (os.attr("path").attr("isdir")(static_src).cast<bool>()) {
    if (os.attr("path").attr("exists")(static_dst).cast<bool>()) shutil.attr("rmtree")(static_dst);
    const std::string root = os.attr("path").attr("realpath")(static_src).cast<std::string>();
    py::cpp_function ignore([os, root](py::object folder, py::list names) {
      py::list skipped;
      for (py::handle name : names) {
        py::object path = os.attr("path").attr("join")(folder, name);
        if (!os.attr("path").attr("islink")(path).cast<bool>()) continue;
        const std::string target = os.attr("path").attr("realpath")(path).cast<std::string>();
        if (target != root && target.rfind(root + "/", 0) != 0) skipped.append(name);
      }
      return skipped;
    });
    shutil.attr("copytree")(static_src, static_dst, py::arg("ignore") = ignore);
    py::print(py::str("  [build_py] Copied static/ -> ") + py::str(static_dst),
              py::arg("flush") = true);
  }
  py::set names = m.attr("_compiled_module_names");
  if (py::len(names) == 0) return;
  for (py::handle name : names) {
    const std::string text = py::str(name).cast<std::string>();
    if (text.find('.') != std::string::npos) continue;
    py::object py_file = os.attr("path").attr("join")(self.attr("build_lib"), text + ".py");
    if (os.attr("path").attr("exists")(py_file).cast<bool>()) {
      os.attr("remove")(py_file);
      Print("  [build_py] Removed compiled source: " + text + ".py");
    }
  }
}

py::object FindPackageModules(py::module_ m, py::object self, py::object package,
                              py::object package_dir) {
  py::object modules = m.attr("_build_py").attr("find_package_modules")(self, package, package_dir);
  py::set names = m.attr("_compiled_module_names");
  if (py::len(names) == 0) return modules;
  py::list filtered;
  for (py::handle triple : modules) {
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(triple));
    if (py::len(t) != 3) throw py::value_error("expected a (package, module, file) triple");
    const std::string full =
        FullModuleName(py::str(t[0]).cast<std::string>(), py::str(t[1]).cast<std::string>());
    if (!names.contains(py::str(full))) filtered.append(py::make_tuple(t[0], t[1], t[2]));
  }
  return filtered;
}

// build_ext: the modules were built by CMake; each is copied into place.
void BuildExtension(py::module_ m, py::object self, py::object ext) {
  py::dict built = m.attr("_built_modules");
  py::object source = built[ext.attr("name")];
  py::object target = self.attr("get_ext_fullpath")(ext.attr("name"));
  py::object os = py::module_::import("os");
  os.attr("makedirs")(os.attr("path").attr("dirname")(target), py::arg("exist_ok") = true);
  py::module_::import("shutil").attr("copyfile")(source, target);
}

py::object MakeClass(py::module_ m, const char* name, py::object base, const char* doc) {
  py::dict members;
  members["__doc__"] = doc;
  members["__module__"] = m.attr("__name__");
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      name, py::make_tuple(base), members);
}

void RunBuildScript(py::module_ m) {
  m.doc() = kDoc;
  for (const char* name : {"fnmatch", "os", "re", "shutil", "sys"})
    m.attr(name) = py::module_::import(name);
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  py::module_ setuptools = py::module_::import("setuptools");
  m.attr("Extension") = setuptools.attr("Extension");
  m.attr("find_packages") = setuptools.attr("find_packages");
  m.attr("setup") = setuptools.attr("setup");
  m.attr("_build_py") = py::module_::import("setuptools.command.build_py").attr("build_py");
  py::object build_ext_base = py::module_::import("setuptools.command.build_ext").attr("build_ext");

  // Version: the first `version = "..."` line of pyproject.toml beside the
  // script; any failure to read it gives "0.0.0".
  py::object os = m.attr("os");
  py::object script_dir =
      os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(m.attr("__file__")));
  m.attr("_toml_path") = os.attr("path").attr("join")(script_dir, "pyproject.toml");
  m.attr("__version__") = "0.0.0";
  try {
    py::object fh = py::module_::import("builtins")
                        .attr("open")(m.attr("_toml_path"), py::arg("encoding") = "utf-8");
    py::object text;
    try {
      text = fh.attr("read")();
    } catch (...) {
      fh.attr("close")();
      throw;
    }
    fh.attr("close")();
    m.attr("_toml_text") = text;
    m.attr("_m") = m.attr("re").attr("search")(kVersionPattern, text, m.attr("re").attr("M"));
    const std::optional<std::string> version = FindVersion(text.cast<std::string>());
    m.attr("__version__") = version ? *version : std::string("0.0.0");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }

  const char* mode = std::getenv("QUILLON_CYTHON_BUILD");
  const bool compiled_mode = CompiledMode(mode ? mode : "0");
  m.attr("COMPILE_WITH_CYTHON") = compiled_mode;
  const Selection defaults = DefaultSelection(false);
  m.attr("KEEP_AS_PY") = py::set(py::cast(defaults.keep_as_py));
  m.attr("EXCLUDE_DIRS") = py::set(py::cast(defaults.exclude_dirs));
  m.attr("EXCLUDE_FILES") = py::set(py::cast(defaults.exclude_files));
  m.attr("KEEP_AS_PY_PATTERNS") = py::cast(defaults.keep_as_py_patterns);
  m.attr("_compiled_module_names") = py::set();
  m.attr("_built_modules") = py::dict();

  py::handle mh = m;
  m.def(
      "_should_exclude_dir",
      [mh](py::object name) {
        return ShouldExcludeDir(CurrentSelection(mh), RequireStr(name, "name"));
      },
      py::arg("name"));
  m.def(
      "_should_exclude_file",
      [mh](py::object name) {
        return ShouldExcludeFile(CurrentSelection(mh), RequireStr(name, "name"));
      },
      py::arg("name"));
  m.def(
      "_should_keep_as_py",
      [mh](py::object rel_path) {
        return ShouldKeepAsPy(CurrentSelection(mh), RequireStr(rel_path, "rel_path"));
      },
      py::arg("rel_path"));
  m.def("_get_cython_extensions",
        [mh] { return GetCompiledExtensions(py::reinterpret_borrow<py::module_>(mh)); });

  py::object build_py =
      MakeClass(m, "_quillon_build_py", m.attr("_build_py"),
                "build_py that copies static/ into the build and keeps the sources of "
                "compiled modules out of the wheel.");
  build_py.attr("run") = py::cpp_function(
      [mh](py::object self) { BuildPyRun(py::reinterpret_borrow<py::module_>(mh), self); },
      py::name("run"), py::is_method(build_py));
  build_py.attr("find_package_modules") = py::cpp_function(
      [mh](py::object self, py::object package, py::object package_dir) {
        return FindPackageModules(py::reinterpret_borrow<py::module_>(mh), self, package,
                                  package_dir);
      },
      py::name("find_package_modules"), py::is_method(build_py), py::arg("package"),
      py::arg("package_dir"));
  m.attr("_quillon_build_py") = build_py;
  py::object build_ext = MakeClass(m, "_quillon_build_ext", build_ext_base,
                                   "build_ext that places the modules the CMake build made.");
  build_ext.attr("build_extension") = py::cpp_function(
      [mh](py::object self, py::object ext) {
        BuildExtension(py::reinterpret_borrow<py::module_>(mh), self, ext);
      },
      py::name("build_extension"), py::is_method(build_ext), py::arg("ext"));
  m.attr("_quillon_build_ext") = build_ext;

  if (!compiled_mode && BuildsADistribution(m.attr("sys").attr("argv"))) {
    py::print(kSourceBuildWarning, py::arg("file") = m.attr("sys").attr("stderr"),
              py::arg("flush") = true);
  }
  m.attr("ext_modules") = compiled_mode ? m.attr("_get_cython_extensions")() : py::list();
  py::dict cmdclass;
  // static/ ships in both modes, so the build command is ours in both.
  cmdclass["build_py"] = build_py;
  if (compiled_mode) cmdclass["build_ext"] = build_ext;
  m.attr("cmdclass") = cmdclass;
  py::list exclude;
  for (const char* p : {"build", "dist", "*.egg-info", "tests", "docs", "build_compiled",
                        "build_pyinstaller", ".quillon", "install"}) {
    exclude.append(p);
  }
  m.attr("packages") = m.attr("find_packages")(py::arg("exclude") = exclude);
  py::dict package_data;
  package_data["routes"] = py::cast(std::vector<std::string>{"*.txt"});
  package_data["scripts"] = py::cast(std::vector<std::string>{"*.py"});
  m.attr("_package_data") = package_data;
  py::dict exclude_data;
  if (compiled_mode) {
    std::vector<std::string> names;
    for (py::handle n : py::set(m.attr("_compiled_module_names")))
      names.push_back(py::str(n).cast<std::string>());
    for (const auto& [package, files] : ExcludedPackageSources(names))
      exclude_data[py::str(package)] = py::cast(files);
  }
  m.attr("_exclude_pkg_data") = exclude_data;

  std::string long_description;
  if (os.attr("path").attr("exists")("README.md").cast<bool>()) {
    py::object fh =
        py::module_::import("builtins").attr("open")("README.md", py::arg("encoding") = "utf-8");
    long_description = fh.attr("read")().cast<std::string>();
    fh.attr("close")();
  }
  py::list requirements;
  for (const char* r : kRequirements) requirements.append(r);
  // The license is declared as an SPDX expression (license_expression
  // below): setuptools deprecates license classifiers and refuses one beside
  // an expression.
  py::list classifiers;
  for (const char* c :
       {"Development Status :: 4 - Beta", "Environment :: Web Environment", "Framework :: Flask",
        "Intended Audience :: Developers", "Operating System :: POSIX :: Linux",
        "Programming Language :: C++", "Programming Language :: Python :: 3",
        "Programming Language :: Python :: 3 :: Only", "Programming Language :: Python :: 3.12",
        "Programming Language :: Python :: Implementation :: CPython",
        "Topic :: Text Editors :: Integrated Development Environments (IDE)"}) {
    classifiers.append(c);
  }
  // The host's top-level modules that are there: one declared but missing
  // (the desktop tray manager is not part of this host) would only make
  // setuptools warn at every build.
  py::list py_modules;
  for (const char* name : {"quillon_server", "run_server", "quillon_tray_manager", "utils"}) {
    if (os.attr("path")
            .attr("isfile")(os.attr("path").attr("join")(script_dir, std::string(name) + ".py"))
            .cast<bool>()) {
      py_modules.append(name);
    }
  }
  py::dict entry_points;
  entry_points["console_scripts"] = py::cast(
      std::vector<std::string>{"quillon=quillon_server:main", "quillon-server=run_server:main"});
  m.attr("setup")(
      py::arg("name") = "quillon", py::arg("version") = m.attr("__version__"),
      py::arg("description") =
          "Lightweight Mobile Web IDE for Termux/Ubuntu - 轻量级移动端 Web IDE",
      py::arg("long_description") = long_description,
      py::arg("long_description_content_type") = "text/markdown",
      py::arg("author") = "Quillon developers", py::arg("author_email") = "dev@quillon.invalid",
      py::arg("url") = "https://quillon.invalid/", py::arg("python_requires") = kRequiresPython,
      py::arg("license_expression") = "Apache-2.0", py::arg("packages") = m.attr("packages"),
      // utils.py is the host's helper module that the server imports; the
      // server does not start without it.
      py::arg("py_modules") = py_modules, py::arg("ext_modules") = m.attr("ext_modules"),
      py::arg("cmdclass") = cmdclass, py::arg("install_requires") = requirements,
      py::arg("entry_points") = entry_points, py::arg("package_data") = package_data,
      py::arg("exclude_package_data") = exclude_data, py::arg("classifiers") = classifiers);
}

}  // namespace
}  // namespace quillon::pack_bind

PYBIND11_MODULE(wheelsmith, m) { quillon::pack_bind::RunBuildScript(m); }

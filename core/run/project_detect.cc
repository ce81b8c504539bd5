#include "core/run/project_detect.h"

#include <dirent.h>

#include <algorithm>

#include "core/base/path_contain.h"

namespace quillon::run {
namespace {

const char* const kPythonMarkers[] = {"requirements.txt", "setup.py",  "pyproject.toml",
                                      "Pipfile",          "setup.cfg", "tox.ini"};
const char* const kNodeCandidates[] = {"index.js",     "index.ts",   "app.js",
                                       "server.js",    "main.js",    "src/index.js",
                                       "src/index.ts", "src/app.js", "src/main.js"};
const char* const kGoCandidates[] = {"main.go", "cmd/main.go", "app.go"};
const char* const kRustCandidates[] = {"src/main.rs", "src/lib.rs"};
const char* const kCCandidates[] = {"main.cpp", "main.c", "app.cpp", "app.c"};
const char* const kCExtensions[] = {".c", ".cpp", ".cc", ".cxx", ".h", ".hpp"};
const char* const kCppExtensions[] = {".cpp", ".cc", ".cxx", ".hpp"};
const char* const kCSourceExtensions[] = {".c", ".cpp", ".cc", ".cxx"};

// The folder's entry names in the order the system lists them.
std::optional<std::vector<std::string>> List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

template <class List>
bool EndsWithAny(const std::string& s, const List& suffixes) {
  return std::any_of(std::begin(suffixes), std::end(suffixes),
                     [&](const char* x) { return EndsWith(s, x); });
}

template <class List>
bool AnyNameEndsWith(const std::vector<std::string>& names, const List& suffixes) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return EndsWithAny(n, suffixes); });
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class Folder {
 public:
  explicit Folder(std::string dir) : dir_(std::move(dir)) {}
  std::string Path(const std::string& rel) const { return JoinPath(dir_, rel); }
  bool HasFile(const std::string& rel) const { return IsRegularFile(Path(rel)); }
  template <class List>
  void AppendExisting(const List& candidates, std::vector<std::string>* out) const {
    for (const char* c : candidates) {
      if (HasFile(c) && !Contains(*out, c)) out->push_back(c);
    }
  }

 private:
  std::string dir_;
};

void SetKind(ProjectKind* kind, const char* type, const char* label, const char* compiler) {
  kind->type = type;
  kind->label = label;
  kind->compiler = compiler;
}

void DetectNode(const Folder& folder, ProjectKind* kind) {
  SetKind(kind, "node", "Node.js", "node");
  if (Result<std::string> bytes = ReadProjectFile(folder.Path("package.json")); bytes.ok()) {
    kind->package_json = std::move(*bytes);
  }
  for (const char* c : kNodeCandidates) {
    if (folder.HasFile(c)) kind->node_candidates.push_back(c);
  }
}

void DetectCpp(const Folder& folder, const std::vector<std::string>& names, ProjectKind* kind) {
  const bool has_cpp = AnyNameEndsWith(names, kCppExtensions);
  SetKind(kind, "c_cpp", "C/C++", has_cpp ? "g++" : "gcc");
  kind->build_system = folder.HasFile("CMakeLists.txt") ? "cmake"
                       : folder.HasFile("Makefile")     ? "make"
                                                        : "direct";
  folder.AppendExisting(kCCandidates, &kind->entry_files);
  for (const std::string& n : names) {
    if (EndsWithAny(n, kCSourceExtensions) && !Contains(kind->entry_files, n)) {
      kind->entry_files.push_back(n);
    }
  }
}

}  // namespace

ProjectKind DetectProjectKind(const std::string& project_dir) {
  ProjectKind kind;
  if (project_dir.empty() || !IsDirectory(project_dir)) return kind;
  const auto listing = List(project_dir);
  if (!listing) return kind;
  const std::vector<std::string>& names = *listing;
  const Folder folder(project_dir);

  const bool has_package_json = Contains(names, "package.json");
  bool has_py_files = false, has_python_markers = false;
  std::vector<std::string> py_entry;
  for (const std::string& n : names) {
    if (EndsWith(n, ".py")) {
      py_entry.push_back(n);
      has_py_files = true;
    }
    for (const char* marker : kPythonMarkers) has_python_markers |= n == marker;
  }
  if (has_python_markers || (has_py_files && !has_package_json)) {
    SetKind(&kind, "python", "Python", "");
    kind.entry_files = std::move(py_entry);
    kind.has_node = has_package_json;
    return kind;
  }
  if (has_package_json) {
    DetectNode(folder, &kind);
    return kind;
  }
  if (folder.HasFile("go.mod")) {
    SetKind(&kind, "go", "Go", "go run");
    folder.AppendExisting(kGoCandidates, &kind.entry_files);
    for (const std::string& n : names) {
      if (EndsWith(n, ".go") && !Contains(kind.entry_files, n)) kind.entry_files.push_back(n);
    }
    return kind;
  }
  if (folder.HasFile("Cargo.toml")) {
    SetKind(&kind, "rust", "Rust", "cargo run");
    folder.AppendExisting(kRustCandidates, &kind.entry_files);
    return kind;
  }
  if (folder.HasFile("pom.xml") || folder.HasFile("build.gradle")) {
    SetKind(&kind, "java", "Java", "java");
    return kind;
  }
  const bool has_markers = folder.HasFile("Makefile") || folder.HasFile("CMakeLists.txt");
  const bool has_c_files = AnyNameEndsWith(names, kCExtensions);
  if (has_markers || has_c_files) {
    DetectCpp(folder, names, &kind);
    return kind;
  }
  const auto again = List(project_dir);
  if (!again) {
    kind.relist_failed = true;
    return kind;
  }
  std::vector<std::string> sh_files;
  for (const std::string& n : *again) {
    if (EndsWith(n, ".sh")) sh_files.push_back(n);
  }
  if (!sh_files.empty()) {
    SetKind(&kind, "shell", "Shell", "bash");
    kind.entry_files = std::move(sh_files);
  }
  return kind;
}

PackageManager ChoosePackageManager(const std::string& folder) {
  const Folder f(folder);
  if (f.HasFile("yarn.lock")) return PackageManager::kYarn;
  if (f.HasFile("pnpm-lock.yaml")) return PackageManager::kPnpm;
  return PackageManager::kNpm;
}

std::string InstallCommand(PackageManager manager, bool production) {
  switch (manager) {
    case PackageManager::kYarn:
      return production ? "yarn install --production" : "yarn install";
    case PackageManager::kPnpm:
      return production ? "pnpm install --prod" : "pnpm install";
    case PackageManager::kNpm:
      break;
  }
  return production ? "npm install --production" : "npm install";
}

std::string ScriptCommand(PackageManager manager, const std::string& name,
                          const std::string& quoted_name, const std::string& args) {
  static const char* const kLifecycle[] = {"start", "test", "restart", "stop"};
  const bool lifecycle = std::any_of(std::begin(kLifecycle), std::end(kLifecycle),
                                     [&](const char* n) { return name == n; });
  std::string cmd;
  switch (manager) {
    case PackageManager::kYarn:
      cmd = "yarn " + quoted_name;
      break;
    case PackageManager::kPnpm:
      cmd = (lifecycle ? "pnpm " : "pnpm run ") + quoted_name;
      break;
    case PackageManager::kNpm:
      cmd = (lifecycle ? "npm " : "npm run ") + quoted_name;
      break;
  }
  if (!args.empty()) cmd += " " + args;
  return cmd;
}

}  // namespace quillon::run

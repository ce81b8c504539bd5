#include "core/venv/venv_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/venv/venv_paths.h"

namespace quillon::venv {
namespace {

constexpr std::array<std::string_view, 4> kVenvDirNames = {".venv", "venv", "env", ".env"};

constexpr std::array<std::string_view, 22> kSkipDirs = {"__pycache__",
                                                        ".mypy_cache",
                                                        ".pytest_cache",
                                                        ".ruff_cache",
                                                        ".tox",
                                                        "htmlcov",
                                                        ".coverage",
                                                        "node_modules",
                                                        "dist",
                                                        "build",
                                                        ".git",
                                                        ".hg",
                                                        ".svn",
                                                        ".vscode",
                                                        ".idea",
                                                        "AppData",
                                                        "Application Data",
                                                        "Program Files",
                                                        "Program Files (x86)",
                                                        "Windows",
                                                        "System32",
                                                        "ProgramData"};

constexpr std::array<std::string_view, 6> kPythonMarkers = {
    "requirements.txt", "setup.py", "pyproject.toml", "Pipfile", "setup.cfg", "tox.ini"};

template <size_t N>
bool OneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// What the walk needs of a folder's listing: its subfolders in the order the
// system lists them (links to folders included, and marked), and whether a
// non-folder entry is named "pyvenv.cfg".
struct Listing {
  struct Folder {
    std::string name;
    bool link = false;  // a link to a folder: listed, never entered
  };
  std::vector<Folder> folders;
  bool has_marker = false;
};

// The entry's kind from the listing itself where the file system gives it;
// only links (whose target decides) and unknown kinds cost a stat.
bool ListFolder(const std::string& folder, Listing* out) {
  if (HasNul(folder)) return false;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    bool link = false;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      const std::string full = JoinPath(folder, name);
      struct stat st;
      if (lstat(full.c_str(), &st) != 0) {
        type = DT_REG;  // gone meanwhile: an entry that is no folder
      } else if (S_ISLNK(st.st_mode)) {
        link = true;
        type = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      } else {
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
    }
    if (type == DT_DIR) {
      out->folders.push_back({std::string(name), link});
    } else if (name == "pyvenv.cfg") {
      out->has_marker = true;
    }
  }
  closedir(dir);
  return true;
}

std::vector<std::string> EntryNames(const std::string& folder, bool* ok) {
  std::vector<std::string> names;
  *ok = false;
  if (HasNul(folder)) return names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  *ok = true;
  return names;
}

class Scan {
 public:
  explicit Scan(const std::string& base) : base_(base) {}

  std::vector<ScanEntry> Run() {
    for (std::string_view name : kVenvDirNames) Add(JoinPath(base_, name));
    Walk(base_);
    return std::move(found_);
  }

 private:
  void Add(const std::string& root) {
    if (HasNul(root)) return;
    const std::string key = RealPath(root);
    if (seen_.count(key)) return;
    if (!IsVenvDir(root)) return;
    seen_.insert(key);
    found_.push_back({RelativePath(root, base_), root, std::string(BaseName(root))});
  }

  // Depth: the separators in root's path below the base (the base and the
  // folders directly in it are 0). Checked before the listing: a folder
  // deeper than 2 is neither examined nor entered, so it is not read at all.
  void Walk(const std::string& root) {
    std::string_view rel(root);
    if (rel.substr(0, base_.size()) == base_) rel.remove_prefix(base_.size());
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    const size_t depth = static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
    if (depth > 2) return;
    Listing listing;
    if (!ListFolder(root, &listing)) return;
    if (listing.has_marker) Add(root);
    for (const Listing::Folder& folder : listing.folders) {
      const std::string& name = folder.name;
      if (!OneOf(name, kVenvDirNames) && (name[0] == '.' || OneOf(name, kSkipDirs))) continue;
      if (!folder.link) Walk(JoinPath(root, name));
    }
  }

  const std::string base_;
  std::set<std::string> seen_;
  std::vector<ScanEntry> found_;
};

bool IsCSource(std::string_view name) {
  for (std::string_view suffix : {".c", ".cpp", ".cc", ".cxx"}) {
    if (EndsWith(name, suffix)) return true;
  }
  return false;
}

}  // namespace

std::string DetectProjectType(const std::string& folder) {
  if (folder.empty() || !IsDirectory(folder)) return "unknown";
  bool ok = false;
  const std::vector<std::string> names = EntryNames(folder, &ok);
  if (!ok) return "unknown";
  const auto has = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  bool marker = false;
  for (const std::string& name : names) {
    if (EndsWith(name, ".py")) return "python";
    if (OneOf(name, kPythonMarkers)) marker = true;
  }
  if (marker) return "python";
  if (has("package.json")) return "node";
  if (has("go.mod")) return "go";
  if (has("Cargo.toml")) return "rust";
  if (has("Makefile") || has("CMakeLists.txt")) return "c_cpp";
  for (const std::string& name : names) {
    if (IsCSource(name) || EndsWith(name, ".h") || EndsWith(name, ".hpp")) return "c_cpp";
  }
  return "unknown";
}

bool IsVenvDir(const std::string& folder) {
  if (HasNul(folder)) return false;
  return IsRegularFile(JoinPath(folder, "pyvenv.cfg")) && HasInterpreter(folder);
}

bool HasInterpreter(const std::string& folder) {
  if (HasNul(folder)) return false;
  for (const char* name : {"bin/python3", "bin/python", "Scripts/python.exe"}) {
    if (IsRegularFile(JoinPath(folder, name))) return true;
  }
  return false;
}

std::vector<ScanEntry> ScanVenvDirs(const std::string& base) { return Scan(base).Run(); }

std::string ActivationKind(const std::string& folder) {
  if (HasNul(folder) || !IsDirectory(folder)) return "";
  if (IsVenvDir(folder)) return "python";
  if (EndsWith(folder, "node_modules")) return "node";
  if (IsRegularFile(JoinPath(folder, "go.mod"))) return "go";
  if (IsRegularFile(JoinPath(folder, "Cargo.toml"))) return "rust";
  if (IsRegularFile(JoinPath(folder, "Makefile")) ||
      IsRegularFile(JoinPath(folder, "CMakeLists.txt"))) {
    return "c_cpp";
  }
  bool ok = false;
  for (const std::string& name : EntryNames(folder, &ok)) {
    if (IsCSource(name) && IsRegularFile(JoinPath(folder, name))) return "c_cpp";
  }
  return "";
}

bool StillAnEnvironment(const std::string& folder, const std::string& project_type) {
  if (HasNul(folder)) return false;
  if (IsVenvDir(folder) || IsVenvDir(RealPath(folder))) return true;
  if (EndsWith(folder, "node_modules") && IsDirectory(folder)) return true;
  if (project_type == "go" || project_type == "rust" || project_type == "c_cpp") {
    const std::string real = RealPath(folder);
    return ActivationKind(real) == project_type || DetectProjectType(real) == project_type;
  }
  return false;
}

}  // namespace quillon::venv

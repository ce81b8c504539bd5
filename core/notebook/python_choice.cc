/*
 * Picks the interpreter a kernel runs and builds the environment it gets. ResolvePythonBin tries
 * the configured environment, then searches fixed folder names under the project, `cwd` or
 * workspace, then asks WhichOnPath for python3 and python, and falls back to the bare name.
 * KernelEnvironment copies the base "NAME=value" list and edits it through SetEntry, which matches
 * entries by their "NAME=" prefix.
 */
#include "core/notebook/python_choice.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/base/file_io.h"
#include "core/base/path_contain.h"

namespace quillon::notebook {
namespace {

// An empty path is absent without calling stat; stat follows links, so a link to a real folder
// counts as present.
bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Matching name plus "=" keeps "PATHX=..." from matching "PATH": for "PATH=/usr/bin" this gives
// "/usr/bin", and "" when no entry matches.
std::string EnvValue(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& entry : env) {
    if (entry.compare(0, name.size() + 1, name + "=") == 0) return entry.substr(name.size() + 1);
  }
  return std::string();
}

bool HasEntry(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& entry : env) {
    if (entry.compare(0, name.size() + 1, name + "=") == 0) return true;
  }
  return false;
}

// Only the first matching entry is replaced, so later duplicates stay; with no match the entry is
// appended.
void SetEntry(std::vector<std::string>* env, const std::string& name, const std::string& value) {
  for (std::string& entry : *env) {
    if (entry.compare(0, name.size() + 1, name + "=") == 0) {
      entry = name + "=" + value;
      return;
    }
  }
  env->push_back(name + "=" + value);
}

}  // namespace

// Tries each colon-separated folder in order: "/nonexistent:/p" tests "/nonexistent/python3", then
// "/p/python3". An empty entry, or an empty list, means ".", so the result may be relative.
std::string WhichOnPath(const std::string& name, const std::string& path_env) {
  size_t start = 0;
  for (;;) {
    const size_t colon = path_env.find(':', start);
    const std::string dir =
        path_env.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = JoinPath(dir.empty() ? "." : dir, name);
    if (IsRegularFile(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return std::string();
    start = colon + 1;
  }
}

PythonChoice ResolvePythonBin(const PythonChoiceInput& input) {
  std::string venv_path = input.venv_path;
  // The search runs only when no environment is configured or the configured one is gone; a
  // configured folder that exists is never searched past.
  if (venv_path.empty() || !Exists(venv_path)) {
    std::string search = input.cwd.empty() ? input.workspace : input.cwd;
    if (!input.project.empty()) {
      const std::string project_dir = JoinPath(input.workspace, input.project);
      if (IsDirectory(project_dir)) search = project_dir;
    }
    for (const char* name : {".venv", "venv", "env", ".env"}) {
      const std::string candidate = JoinPath(search, name);
      // The marker without the interpreter is a creation cut short, not an
      // environment: the next folder may hold a whole one.
      if (IsRegularFile(JoinPath(candidate, "pyvenv.cfg")) &&
          IsRegularFile(JoinPath(candidate, "bin/python3"))) {
        venv_path = candidate;
        break;
      }
    }
  }
  // Even a found environment needs bin/python3 as a regular file; otherwise the PATH fallback
  // returns an empty venv_path.
  if (!venv_path.empty() && Exists(venv_path)) {
    const std::string venv_python = JoinPath(JoinPath(venv_path, "bin"), "python3");
    if (IsRegularFile(venv_python)) return {venv_python, venv_path};
  }
  for (const char* name : {"python3", "python"}) {
    std::string found = WhichOnPath(name, input.path_env);
    if (!found.empty()) return {found, ""};
  }
  return {"python3", ""};
}

std::vector<std::string> KernelEnvironment(const std::vector<std::string>& base,
                                           const std::string& venv_path) {
  std::vector<std::string> env = base;
  // Setting an empty value keeps "PYTHONSTARTUP=" in the list rather than removing it.
  SetEntry(&env, "PYTHONSTARTUP", "");
  SetEntry(&env, "PYTHONDONTWRITEBYTECODE", "1");
  if (!venv_path.empty()) {
    const std::string venv_bin = JoinPath(venv_path, "bin");
    if (Exists(venv_bin)) {
      const std::string old_path = HasEntry(env, "PATH") ? EnvValue(env, "PATH") : std::string();
      // The bin folder goes first: base "PATH=/usr/bin" with venv "/v" gives "/v/bin:/usr/bin",
      // and no PATH gives "/v/bin".
      SetEntry(&env, "PATH", old_path.empty() ? venv_bin : venv_bin + ":" + old_path);
      SetEntry(&env, "VIRTUAL_ENV", venv_path);
    }
  }
  return env;
}

}  // namespace quillon::notebook

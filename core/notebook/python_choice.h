// Which interpreter a kernel runs, and the environment it gets.
//
// Safety contract: only file tests (stat, following links; any error counts
// as absent) on folders the caller already confined; nothing is run or
// written. The interpreter is a full path, or the bare "python3" as a last
// resort, which the spawn then takes as a path and never looks up on PATH.
#ifndef QUILLON_CORE_NOTEBOOK_PYTHON_CHOICE_H_
#define QUILLON_CORE_NOTEBOOK_PYTHON_CHOICE_H_

#include <string>
#include <vector>

namespace quillon::notebook {

struct PythonChoiceInput {
  std::string venv_path;  // the configuration's venv_path ("" when unset)
  std::string cwd;        // the kernel's folder ("" for none)
  std::string workspace;  // the configuration's workspace
  std::string project;    // the open project ("" for none)
  std::string path_env;   // the server's PATH
};

struct PythonChoice {
  std::string python;     // the interpreter to run
  std::string venv_path;  // the environment it belongs to, "" for none
};

// The configured environment when it exists; otherwise the first of
// ".venv", "venv", "env", ".env" holding a "pyvenv.cfg" and bin/python3 (the
// marker alone is a creation cut short, passed over) in the project's
// folder (when it exists), else in `cwd`, else in the workspace. The
// environment's bin/python3 when it is a regular file; otherwise python3,
// then python, from PATH; otherwise "python3".
PythonChoice ResolvePythonBin(const PythonChoiceInput& input);

// The first executable regular file called `name` in the PATH list (an
// empty entry means the current folder), or "".
std::string WhichOnPath(const std::string& name, const std::string& path_env);

// The kernel's environment: `base` ("NAME=value" entries) with
// PYTHONSTARTUP emptied, PYTHONDONTWRITEBYTECODE=1, and, when `venv_path`
// is set and has a bin folder, that folder first on PATH and VIRTUAL_ENV.
std::vector<std::string> KernelEnvironment(const std::vector<std::string>& base,
                                           const std::string& venv_path);

}  // namespace quillon::notebook

#endif  // QUILLON_CORE_NOTEBOOK_PYTHON_CHOICE_H_

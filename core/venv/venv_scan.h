// What a folder holds, for the environment routes: its project type, whether
// it is a Python virtual environment, every such environment in a bounded
// walk below it, and which kind of environment a folder to activate is.
//
// Safety contract: these functions only read the file system, never follow a
// symbolic link to a folder while walking, stop four levels below the base,
// skip dependency, build, cache, hidden and Windows system folders, and
// treat an unreadable folder as empty. No function here throws or fails:
// a missing folder is an answer ("unknown", false, an empty list).
#ifndef QUILLON_CORE_VENV_VENV_SCAN_H_
#define QUILLON_CORE_VENV_VENV_SCAN_H_

#include <string>
#include <vector>

namespace quillon::venv {

// "python", "node", "go", "rust", "c_cpp" or "unknown", from entry names.
std::string DetectProjectType(const std::string& folder);

// The folder is a Python environment: it holds a regular file "pyvenv.cfg"
// and its interpreter (links followed). A creation cut short (a full disk,
// a killed `python -m venv`) can leave the marker without the interpreter:
// that folder is no environment, so it is neither listed, nor answered as
// already there, nor activated.
bool IsVenvDir(const std::string& folder);

// The folder holds an interpreter where an environment keeps it:
// bin/python3, bin/python or Scripts/python.exe, a regular file (a link to
// one counts, a link that leads nowhere does not).
bool HasInterpreter(const std::string& folder);

struct ScanEntry {
  std::string path;       // relative to the scan base ("." for the base)
  std::string full_path;  // as reached: the base joined with the names below it
  std::string name;       // last component of full_path
};

// Every Python environment in and under `base`: the usual folder names
// directly under it first (".venv", "venv", "env", ".env"), then a walk of
// the tree that examines the base and three levels below it. Each
// environment appears once (by canonical path), under the name reached first.
std::vector<ScanEntry> ScanVenvDirs(const std::string& base);

// The kind a folder to activate is: "python", "node" (a folder whose path
// text ends in "node_modules"), "go", "rust", "c_cpp" (Makefile or
// CMakeLists.txt, or a C/C++ source file, headers excepted), or "" for none.
// `folder` must be canonical; a folder that is missing or cannot be listed
// has no kind.
std::string ActivationKind(const std::string& folder);

// Whether a stored environment of `project_type` at `folder` is still usable
// as one: a Python environment, a node_modules folder, or a go/rust/c_cpp
// project folder that still exists.
bool StillAnEnvironment(const std::string& folder, const std::string& project_type);

}  // namespace quillon::venv

#endif  // QUILLON_CORE_VENV_VENV_SCAN_H_

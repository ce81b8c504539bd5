// The compiler and interpreter probes of the environment panel: fourteen
// version commands, run at once, each under its own time limit, keeping
// only the start of what each prints (kVersionOutput); a version is one
// line of at most kVersionLineMax bytes.
//
// Safety contract: every probe is an argument vector (no shell), run by the
// given runner, which bounds and reaps it; a probe that fails in any way
// only drops its row. Nothing is cached and no configuration is read.
#ifndef QUILLON_CORE_VENV_COMPILER_PROBE_H_
#define QUILLON_CORE_VENV_COMPILER_PROBE_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/venv/venv_runner.h"

namespace quillon::venv {

struct ProbeRow {
  std::string id;
  std::string name;
  std::vector<std::string> argv;
};

struct CompilerInfo {
  std::string id;
  std::string name;
  std::string version;
  bool operator==(const CompilerInfo&) const = default;
};

// The thirteen fixed rows, then "cmd" on Windows or "bash" elsewhere.
std::vector<ProbeRow> ProbeTable(bool windows);

// The longest version text a probe gives; a longer first line is cut here
// (on a character boundary).
inline constexpr size_t kVersionLineMax = 256;

// The version text of a probe's standard output: surrounding white space
// removed, then the part before the first line feed, at most
// kVersionLineMax bytes of it.
std::string FirstVersionLine(std::string_view output);

// Runs every distinct command of the table concurrently ("go version" runs
// once for "go" and "go run") and lists, in table order, each row whose
// command exited 0. `environment` ("NAME=value") is the children's whole
// environment; empty means this process's.
std::vector<CompilerInfo> ProbeCompilers(ProcessRunner& runner, bool windows,
                                         std::chrono::milliseconds timeout,
                                         const std::vector<std::string>& environment = {});

}  // namespace quillon::venv

#endif  // QUILLON_CORE_VENV_COMPILER_PROBE_H_

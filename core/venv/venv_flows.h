// The environment routes' flows: creation, the list, activation and the
// package listing. The bindings read the request and the host configuration
// into plain values, call one flow with the GIL released, and shape its
// result into the reply.
//
// Safety contract:
// - Every child is an argument vector run by the given runner; no value
//   from a request, the configuration or a tool's output ever becomes a
//   shell line, so a `venv_path` or a folder name can name files but never
//   run a command.
// - Creation targets and activated folders are canonical and inside the
//   canonical workspace (an invalid-argument failure otherwise); the
//   effective base never leaves it.
// - A tool that fails, cannot start or times out makes creation fail (a
//   plain failure, time-outs included), and a failed creation stores
//   nothing; a failed Python creation also removes the folders it made and
//   what went into a target it found empty, following no link.
// - One Python creation per canonical target at a time, in this process.
// - Configuration writes go through ConfigWriter, which re-reads and saves
//   only the keys named, under the host's configuration lock.
#ifndef QUILLON_CORE_VENV_VENV_FLOWS_H_
#define QUILLON_CORE_VENV_VENV_FLOWS_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/status.h"
#include "core/venv/package_parsers.h"
#include "core/venv/venv_runner.h"
#include "core/venv/venv_scan.h"

namespace quillon::venv {

using std::chrono::milliseconds;

// Time limits of each kind of step; the bindings let tests shorten them.
struct Timeouts {
  milliseconds node_install{300000};
  milliseconds go_init{60000};
  milliseconds go_download{300000};
  milliseconds cargo_build{600000};
  milliseconds c_build{300000};  // cmake and make together
  milliseconds venv_create{120000};
  milliseconds pip_bootstrap{60000};
  milliseconds listing{30000};  // pip, go list, npm list
};

// What the handler read from the host before calling a flow.
struct HostView {
  std::string workspace;     // the configured workspace root
  std::string project;       // the open project, "" for none
  std::string venv_path;     // the stored active environment, "" for none
  std::string project_type;  // as stored, "" for none
  bool windows = false;
  std::string default_python;  // the host's default interpreter command
  bool host_in_venv = false;   // the host's own interpreter runs in a venv
  // The server's own folder for the marks of the Python creations it
  // started ("": none, so no half-made environment counts as its own).
  std::string creation_marks;
  // A snapshot of the server's environment ("NAME=value"), taken by the
  // handler while no other thread could change it.
  std::vector<std::string> environment;
};

// Configuration writes: each call re-reads the stored configuration under
// the host's lock, changes only the keys it names and saves it whole.
class ConfigWriter {
 public:
  virtual ~ConfigWriter() = default;
  // Sets `venv_path` and `project_type`.
  virtual Status StoreEnvironment(const std::string& venv_path,
                                  const std::string& project_type) = 0;
  // Empties `venv_path` when it still holds `expected`; true when it did.
  virtual Result<bool> ClearVenvPath(const std::string& expected) = 0;
};

struct Seams {
  ProcessRunner& runner;
  const Clock& clock;
  ConfigWriter& config;
  Timeouts timeouts;
  // What is read of a listing tool's output (kPackageOutputBytes).
  size_t listing_output_bytes = kPackageOutputBytes;
};

// Each flow gives the reply's JSON body (keys in reply order) or the
// failure: a refused request is an invalid argument, anything else that
// went wrong (a tool, a time limit, a configuration write) a plain failure;
// the message is the reply's error text.

// POST /api/venv/create. `path` is the request's folder for a Python
// environment ("" for the default ".venv").
Result<Json> CreateEnvironment(const HostView& host, const std::string& path, Seams& seams);

// GET /api/venv/list.
Result<Json> ListEnvironments(const HostView& host, Seams& seams);

// POST /api/venv/activate.
Result<Json> ActivateEnvironment(const HostView& host, const std::string& path, Seams& seams);

// GET /api/venv/packages: never fails; what cannot be listed is left out.
Json ListPackages(const HostView& host, Seams& seams);

// The last part of a failed tool's error output (standard error, else
// standard output), trimmed, at most about `limit` bytes, cut on a
// character boundary.
std::string ErrorTail(const proc::ProcessOutcome& outcome, size_t limit = 2000);

}  // namespace quillon::venv

#endif  // QUILLON_CORE_VENV_VENV_FLOWS_H_

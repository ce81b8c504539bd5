// The one reader of the host's process registry (`running_processes` of
// the host module `utils`: process id -> record), into typed records.
// Everything here runs with the GIL held.
//
// The host changes the registry from its own threads, so a listing reads
// one snapshot of its items. A record that is not an object reads as a
// record that says nothing: not running, no command, no folder.
#ifndef QUILLON_BINDINGS_COMMON_PROCESS_REGISTRY_H_
#define QUILLON_BINDINGS_COMMON_PROCESS_REGISTRY_H_

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace quillon::glue {

namespace py = pybind11;

struct ProcessRecord {
  py::object id;  // the registry's key
  // The record's `running` member as Python's truth reads it; nullopt when
  // the record has none.
  std::optional<bool> running;
  // The members the routes hand on, as stored: `cmd` and `cwd` ("" when
  // missing), `exit_code` and `start_time` (None when missing).
  py::object cmd;
  py::object cwd;
  py::object exit_code;
  py::object start_time;

  bool Running() const { return running.value_or(false); }
};

// Every record, in the registry's order, from one snapshot.
std::vector<ProcessRecord> ReadProcessRegistry(py::handle registry);

// The record of `id`, or nullopt when the registry has none.
std::optional<ProcessRecord> FindProcess(py::handle registry, py::handle id);

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_PROCESS_REGISTRY_H_

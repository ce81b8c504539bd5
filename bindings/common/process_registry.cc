#include "bindings/common/process_registry.h"

#include "bindings/common/flask_glue.h"

namespace quillon::glue {
namespace {

py::object MemberOr(py::handle record, const char* key, py::object fallback) {
  PyObject* value = PyDict_GetItemString(record.ptr(), key);  // borrowed; never raises
  return value != nullptr ? py::reinterpret_borrow<py::object>(value) : std::move(fallback);
}

ProcessRecord RecordOf(py::handle id, py::handle record) {
  ProcessRecord out;
  out.id = py::reinterpret_borrow<py::object>(id);
  const bool readable = PyDict_Check(record.ptr());
  py::object running = readable ? MemberOr(record, "running", py::object()) : py::object();
  if (running) out.running = Truthy(running);
  out.cmd = readable ? MemberOr(record, "cmd", py::str("")) : py::str("");
  out.cwd = readable ? MemberOr(record, "cwd", py::str("")) : py::str("");
  out.exit_code = readable ? MemberOr(record, "exit_code", py::none()) : py::none();
  out.start_time = readable ? MemberOr(record, "start_time", py::none()) : py::none();
  return out;
}

}  // namespace

std::vector<ProcessRecord> ReadProcessRegistry(py::handle registry) {
  std::vector<ProcessRecord> records;
  for (py::handle item : py::list(registry.attr("items")())) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    records.push_back(RecordOf(pair[0], pair[1]));
  }
  return records;
}

std::optional<ProcessRecord> FindProcess(py::handle registry, py::handle id) {
  if (!registry.attr("__contains__")(id).cast<bool>()) return std::nullopt;
  return RecordOf(id, registry.attr("get")(id));
}

}  // namespace quillon::glue

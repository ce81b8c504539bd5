// The process routes: POST /api/run/stop, GET /api/run/processes and
// GET /api/run/output (polling). Everything comes from the host's registry
// (`running_processes`, `process_outputs`) and its `_verify_process_state`
// and `stop_process`; the handlers keep no state.
#include <chrono>
#include <cmath>

#include "bindings/common/request.h"
#include "bindings/run/run_internal.h"

namespace quillon::run_bind {
namespace {

using glue::Truthy;

constexpr Py_ssize_t kCmdShown = 120;

// Python's floor division, which the age text is defined by.
long long FloorDiv(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string AgeText(double start_time) {
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const double diff = std::trunc(now - start_time);
  const long long elapsed = std::isfinite(diff) ? static_cast<long long>(diff) : 0;
  long long minutes = FloorDiv(elapsed, 60);
  const long long seconds = elapsed - minutes * 60;
  const long long hours = FloorDiv(minutes, 60);
  minutes -= hours * 60;
  const std::string s = std::to_string(seconds) + "s";
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m " + s;
  if (minutes > 0) return std::to_string(minutes) + "m " + s;
  return s;
}

py::object Shortened(py::object cmd) {
  if (py::len(cmd) <= static_cast<size_t>(kCmdShown)) return cmd;
  py::object head = cmd[py::slice(0, kCmdShown, 1)];
  return head.attr("__add__")(py::str("..."));
}

}  // namespace

namespace {

long long DroppedBefore(const py::object& outputs, const py::object& since, long long n) {
  py::object first = py::getattr(outputs, "first", py::none());
  if (!PyLong_Check(first.ptr())) return 0;
  // The start that the slice [since:] names, as Python computes it.
  py::tuple bounds = py::slice(since, py::none(), py::none()).attr("indices")(n);
  const long long start = bounds[0].cast<long long>();
  const long long kept_from = first.cast<long long>();
  return start < kept_from ? kept_from - start : 0;
}

}  // namespace

py::object ListProcesses(py::handle module) {
  // Snapshot: the host registers processes while we walk.
  py::list entries = py::list(module.attr("running_processes").attr("items")());
  py::list processes;
  for (py::handle pair : entries) {
    py::object id = pair[py::int_(0)];
    py::object info = pair[py::int_(1)];
    py::object start_time = info.attr("get")("start_time");
    py::object running = module.attr("_verify_process_state")(id);
    std::string uptime;
    if (Truthy(start_time)) uptime = AgeText(py::float_(start_time).cast<double>());
    py::object cmd = Shortened(info.attr("get")("cmd", ""));
    py::dict entry;
    entry["id"] = id;
    entry["running"] = running;
    entry["cwd"] = info.attr("get")("cwd", "");
    entry["cmd"] = cmd;
    entry["exit_code"] = info.attr("get")("exit_code");
    entry["uptime"] = uptime;
    entry["start_time"] = start_time;
    processes.append(entry);
  }
  py::dict reply;
  reply["processes"] = processes;
  return glue::Reply(module, reply);
}

py::object StopExecution(py::handle module) {
  glue::RequestReader reader = glue::RequestReader::Body(module, /*object_required=*/true);
  if (!reader.ok()) return reader.Reject(module, 500);  // an unusable body has always been a 500
  // Ids are text; any other value names no process, and one that cannot
  // even be looked up (a list or an object) has always been a 500.
  py::object proc_id = reader.Has("proc_id") ? reader.Raw("proc_id") : py::object(py::str(""));
  if (Truthy(proc_id) && (PyList_Check(proc_id.ptr()) || PyDict_Check(proc_id.ptr()))) {
    return glue::ErrorReply(module, "proc_id must be text", 500);
  }
  if (PyUnicode_Check(proc_id.ptr()) && !reader.OptText("proc_id") && !reader.ok()) {
    return reader.Reject(module);
  }
  py::dict reply;
  if (Truthy(proc_id) && Truthy(module.attr("running_processes").attr("__contains__")(proc_id))) {
    reply["ok"] = module.attr("stop_process")(proc_id);
  } else {
    reply["ok"] = false;
  }
  return glue::Reply(module, reply);
}

py::object GetOutput(py::handle module) {
  const glue::RequestReader query = glue::RequestReader::Query(module);
  py::object proc_id = query.Has("proc_id") ? query.Raw("proc_id") : py::object(py::str(""));
  // int() of the text: blanks and a sign pass, anything else fails the
  // request as it always has (500).
  py::object since = py::module_::import("builtins").attr("int")(
      query.Has("since") ? query.Raw("since") : py::object(py::int_(0)));
  py::object outputs_map = module.attr("process_outputs");
  py::dict reply;
  if (Truthy(proc_id) && Truthy(outputs_map.attr("__contains__")(proc_id))) {
    py::object outputs = outputs_map[proc_id];
    // Length and items in one look (the GIL is held throughout), so an item
    // appended meanwhile comes with the next poll, never skipped.
    const size_t n = py::len(outputs);
    py::object items = outputs[py::reinterpret_steal<py::object>(
        PySlice_New(since.ptr(), Py_None, Py_None))];
    reply["outputs"] = items;
    reply["since"] = n;
    reply["running"] = module.attr("_verify_process_state")(proc_id);
    // A host that keeps a bounded tail says where it begins; a reader asking
    // for earlier items is told how many of them are gone.
    if (const long long dropped = DroppedBefore(outputs, since, static_cast<long long>(n))) {
      reply["dropped"] = dropped;
    }
  } else {
    reply["outputs"] = py::list();
    reply["since"] = 0;
    reply["running"] = false;
  }
  return glue::Reply(module, reply);
}

}  // namespace quillon::run_bind

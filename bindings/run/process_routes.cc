// The process routes: POST /api/run/stop, GET /api/run/processes and
// GET /api/run/output (polling). Everything comes from the host's registry
// (`running_processes`, `process_outputs`) and its `_verify_process_state`
// and `stop_process`; the handlers keep no state. Output is read from the
// host's list a batch at a time, and one answer holds a bounded page.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "bindings/common/process_registry.h"
#include "bindings/common/request.h"
#include "bindings/run/run_internal.h"
#include "core/run/output_pager.h"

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
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double diff = std::trunc(now - start_time);
  const long long elapsed = std::isfinite(diff) ? static_cast<long long>(diff) : 0;
  long long minutes = FloorDiv(elapsed, 60);
  const long long seconds = elapsed - minutes * 60;
  const long long hours = FloorDiv(minutes, 60);
  minutes -= hours * 60;
  std::string s = std::to_string(seconds) + "s";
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

// A Python int as a position: past the range of long long, the farthest
// position in its direction.
long long PositionOf(const py::object& value) {
  int overflow = 0;
  const long long position = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return LLONG_MIN;
  return position;
}

}  // namespace

py::object OutputSlice(const py::object& outputs, long long begin, long long end) {
  py::object items = py::reinterpret_steal<py::object>(PySequence_GetSlice(
      outputs.ptr(), static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end)));
  if (!items) throw py::error_already_set();
  return items;
}

py::object ListProcesses(py::handle module) {
  py::list processes;
  for (const glue::ProcessRecord& record :
       glue::ReadProcessRegistry(module.attr("running_processes"))) {
    py::object running = module.attr("_verify_process_state")(record.id);
    std::string uptime;
    if (Truthy(record.start_time)) uptime = AgeText(py::float_(record.start_time).cast<double>());
    py::dict entry;
    entry["id"] = record.id;
    entry["running"] = running;
    entry["cwd"] = record.cwd;
    entry["cmd"] = Shortened(record.cmd);
    entry["exit_code"] = record.exit_code;
    entry["uptime"] = uptime;
    entry["start_time"] = record.start_time;
    processes.append(entry);
  }
  py::dict reply;
  reply["processes"] = processes;
  return glue::Reply(module, reply);
}

py::object StopExecution(py::handle module) {
  glue::RequestReader reader = glue::RequestReader::Body(module, /*object_required=*/true);
  // Ids are text; a scalar of another kind names no process, and a list or
  // an object that holds something is refused for its shape.
  py::object proc_id = reader.Has("proc_id") ? reader.Raw("proc_id") : py::object(py::str(""));
  if (Truthy(proc_id) && (PyList_Check(proc_id.ptr()) || PyDict_Check(proc_id.ptr()))) {
    reader.Fail("proc_id must be text");
  }
  if (PyUnicode_Check(proc_id.ptr())) reader.OptText("proc_id");
  if (!reader.ok()) return reader.Reject(module);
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
  // int() of the text: blanks and a sign pass; anything else is refused.
  py::object since;
  try {
    since = py::module_::import("builtins")
                .attr("int")(query.Has("since") ? query.Raw("since") : py::object(py::int_(0)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return glue::StatusReply(module, Status::InvalidArgument("since must be an integer"));
  }
  py::object outputs_map = module.attr("process_outputs");
  py::dict reply;
  if (Truthy(proc_id) && Truthy(outputs_map.attr("__contains__")(proc_id))) {
    // The state before the items: once it says the process ended, the host
    // holds all of its output, so the page that reaches the end of the list
    // holds the last of it. Only that page says the process ended: a client
    // that polls until `running` is false gets every item, as one that
    // follows `more` does.
    py::object state = module.attr("_verify_process_state")(proc_id);
    py::object outputs = outputs_map[proc_id];
    // The length first, then the items up to it a batch at a time: an item
    // appended meanwhile comes with the next poll, never skipped. An answer
    // holds at most `_OUTPUT_PAGE_BYTES` of items as JSON text; `since` then
    // names the first item not sent and `more` says that the rest is ready.
    const long long n = static_cast<long long>(py::len(outputs));
    run::OutputPager pager(PositionOf(since), BudgetBytes(module, kOutputPageBytes));
    py::list items;
    std::string scratch;
    long long dropped = 0;
    for (auto range = pager.Ask(n); !range.empty(); range = pager.Ask(n)) {
      py::object batch = OutputSlice(outputs, range.begin, range.end);
      const long long kept = static_cast<long long>(py::len(batch));
      dropped += pager.Answered(range, kept);
      long long left = std::min(kept, range.size());
      for (py::handle item : batch) {
        if (left-- <= 0) break;
        const size_t bytes = ItemJsonBytes(item, &scratch) + 1;  // and the comma after it
        if (!pager.Fits(bytes)) break;
        items.append(item);
        pager.Took(bytes);
      }
    }
    const bool more = pager.next() < n;
    reply["outputs"] = items;
    reply["since"] = more ? pager.next() : n;
    reply["running"] = more ? py::object(py::bool_(true)) : state;
    // A host that keeps a bounded tail has let the oldest items go: a reader
    // asking for them is told how many are gone.
    if (dropped > 0) reply["dropped"] = dropped;
    if (more) reply["more"] = true;
  } else {
    reply["outputs"] = py::list();
    reply["since"] = 0;
    reply["running"] = false;
  }
  return glue::Reply(module, reply);
}

}  // namespace quillon::run_bind

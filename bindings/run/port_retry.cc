// The one automatic restart of a program that died of a port conflict: a
// daemon thread looks once, 3 s after the launch, and starts the same
// command line again after freeing the port. It runs outside any request.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bindings/common/guard.h"
#include "bindings/run/run_internal.h"
#include "core/run/port_retry.h"

namespace quillon::run_bind {
namespace {

// Taking the GIL while the interpreter shuts down would end the thread from
// under us; a check that would only restart a program is skipped instead.
bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

struct RetryJob {
  py::object module, proc_id, cmd, cwd, ports;
};

// Python objects must be released with the GIL held; at shutdown they are
// left to the process's end.
struct JobDeleter {
  void operator()(RetryJob* job) const {
    if (InterpreterFinalizing()) return;
    py::gil_scoped_acquire gil;
    delete job;
  }
};

// How much of a program's last output the check reads: runtimes report a
// taken port as they fail, at the end, and a program that printed for long
// before must not cost the server a copy of all it printed.
constexpr size_t kRetryTailBytes = 1 << 20;

// The process's last output (at least kRetryTailBytes of text when it has
// that much), lower-cased, one line feed between items.
std::string LoweredOutput(py::handle module, py::handle proc_id) {
  py::object items = module.attr("process_outputs").attr("get")(proc_id, py::list());
  const long long n = static_cast<long long>(py::len(items));
  std::vector<py::object> batches;  // newest first
  size_t taken = 0;
  for (long long end = n; end > 0 && taken < kRetryTailBytes;) {
    const long long begin = std::max(0LL, end - 256);
    py::object batch = OutputSlice(items, begin, end);
    const long long kept = static_cast<long long>(py::len(batch));
    for (py::handle item : batch) {
      py::object text = py::isinstance<py::dict>(item) ? item.attr("get")("text", "")
                                                       : py::object(py::str(item));
      if (PyUnicode_Check(text.ptr())) {
        taken += static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
      }
    }
    batches.push_back(std::move(batch));
    if (kept < end - begin) break;  // the host let older items go
    end = begin;
  }
  py::list pieces;
  for (auto batch = batches.rbegin(); batch != batches.rend(); ++batch) {
    for (py::handle item : *batch) {
      if (py::isinstance<py::dict>(item)) {
        pieces.append(item.attr("get")("text", ""));
      } else {
        pieces.append(py::str(item));
      }
    }
  }
  return StrBytes(py::str("\n").attr("join")(pieces).attr("lower")(), "output");
}

void Check(const RetryJob& job, double first_look) {
  std::this_thread::sleep_for(std::chrono::duration<double>(first_look));
  if (InterpreterFinalizing()) return;
  py::gil_scoped_acquire gil;
  py::handle m = job.module;
  py::object registry = m.attr("running_processes");
  if (!registry.contains(job.proc_id)) return;
  py::object info = registry.attr("get")(job.proc_id);
  if (info.is_none()) info = py::dict();
  if (glue::Truthy(info.attr("get")("running", false))) return;

  const std::string output = LoweredOutput(m, job.proc_id);
  if (!run::MentionsPortConflict(output)) return;

  std::vector<py::object> ports;
  std::vector<long long> numbers;
  std::vector<std::string> texts;
  for (py::handle port : job.ports) {
    ports.push_back(py::reinterpret_borrow<py::object>(port));
    numbers.push_back(py::int_(py::reinterpret_borrow<py::object>(port)).cast<long long>());
    texts.push_back(TextOf(port));
  }
  py::str key(run::RetryKey(TextOf(job.proc_id), numbers));
  py::object tried = m.attr("_port_retry_tried");
  if (tried.contains(key)) return;
  tried.attr("add")(key);

  py::object retry_port = py::none();
  if (const auto chosen = run::ChooseRetryPort(texts, output)) {
    retry_port = ports[*chosen];
    py::list one;
    one.append(retry_port);
    CallKillOccupants(m, one);
    SleepUnlocked(TimerSeconds(m, kPortFreeWait));
  }
  py::object new_id = CallRunProcess(m, job.cmd, job.cwd);
  if (glue::Truthy(new_id)) {
    py::print("[run] Auto-restarted proc " + TextOf(new_id) + " after port " +
                  TextOf(retry_port) + " conflict (original: " + TextOf(job.proc_id) + ")",
              py::arg("flush") = true);
  }
}

void ScheduleRetry(py::handle module, py::object proc_id, py::object cmd, py::object cwd,
                   py::object detected_ports) {
  auto* job = new RetryJob{py::reinterpret_borrow<py::object>(module), proc_id, cmd, cwd,
                           detected_ports};
  const double first_look = TimerSeconds(module, kRetryFirstLook);
  try {
    std::thread([job, first_look] {
      // Released when the check ends, taking the GIL for it.
      std::unique_ptr<RetryJob, JobDeleter> owned(job);
      glue::ThreadEntry("port-conflict retry", [job, first_look] { Check(*job, first_look); });
    }).detach();
  } catch (...) {
    delete job;  // no thread: still ours, and the GIL is held
    throw;
  }
}

}  // namespace

void DefinePortRetry(py::module_& module) {
  py::handle m = module;
  module.def(
      "_schedule_port_error_retry",
      [m](py::object proc_id, py::object cmd, py::object cwd, py::object detected_ports) {
        ScheduleRetry(m, proc_id, cmd, cwd, detected_ports);
      },
      py::arg("proc_id"), py::arg("cmd"), py::arg("cwd"), py::arg("detected_ports"));
}

}  // namespace quillon::run_bind

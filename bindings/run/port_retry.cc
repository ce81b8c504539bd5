// The one automatic restart of a program that died of a port conflict: a
// daemon thread looks once, 3 s after the launch, and starts the same
// command line again after freeing the port. It runs outside any request.
//
// The thread's body is Python (`_port_retry_pump`) and so are its waits:
// the interpreter ends a daemon thread that wants the GIL while it
// finalizes by unwinding the thread's stack, which must then hold no C++
// frame of ours (a server exiting during a wait would abort instead). The
// C++ steps run between the waits with the GIL held and report their own
// errors, so a failing check ends only itself.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bindings/common/daemon_thread.h"
#include "bindings/common/guard.h"
#include "bindings/common/process_registry.h"
#include "bindings/run/run_internal.h"
#include "core/run/port_retry.h"

namespace quillon::run_bind {
namespace {

struct RetryJob {
  py::object module, proc_id, cmd, cwd, ports;
  py::object retry_port = py::none();  // the port freed by the look, if any
};

const char kPumpSource[] = R"py(
def _port_retry_pump(first_look, look, start, sleep):
    sleep(first_look)
    pause = look()
    if pause is None:
        return
    if pause:
        sleep(pause)
    start()
)py";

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
      py::object text =
          py::isinstance<py::dict>(item) ? item.attr("get")("text", "") : py::object(py::str(item));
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

// The look after the launch: None when no restart is due (the program
// still runs, printed no port conflict, or was restarted for these ports
// before), else the seconds to wait before the start (the port-free wait
// when a port was freed, 0 when there was none to free).
py::object Look(RetryJob& job) {
  py::handle m = job.module;
  const std::optional<glue::ProcessRecord> record =
      glue::FindProcess(m.attr("running_processes"), job.proc_id);
  if (!record || record->Running()) return py::none();

  const std::string output = LoweredOutput(m, job.proc_id);
  if (!run::MentionsPortConflict(output)) return py::none();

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
  if (tried.contains(key)) return py::none();
  tried.attr("add")(key);

  const auto chosen = run::ChooseRetryPort(texts, output);
  if (!chosen) return py::float_(0.0);
  job.retry_port = ports[*chosen];
  py::list one;
  one.append(job.retry_port);
  CallKillOccupants(m, one);
  return py::float_(TimerSeconds(m, kPortFreeWait));
}

void Start(const RetryJob& job) {
  py::object new_id = CallRunProcess(job.module, job.cmd, job.cwd);
  if (glue::Truthy(new_id)) {
    py::print("[run] Auto-restarted proc " + TextOf(new_id) + " after port " +
                  TextOf(job.retry_port) + " conflict (original: " + TextOf(job.proc_id) + ")",
              py::arg("flush") = true);
  }
}

void ScheduleRetry(py::handle module, py::object proc_id, py::object cmd, py::object cwd,
                   py::object detected_ports) {
  auto job = std::make_shared<RetryJob>(
      RetryJob{py::reinterpret_borrow<py::object>(module), proc_id, cmd, cwd, detected_ports});
  py::cpp_function look([job]() -> py::object {
    py::object pause = py::none();
    glue::RunQuietly("port-conflict retry", [&] { pause = Look(*job); });
    return pause;
  });
  py::cpp_function start([job] { glue::RunQuietly("port-conflict retry", [&] { Start(*job); }); });
  py::object pump = module.attr("_port_retry_pump");
  glue::StartDaemonThread(pump,
                          py::make_tuple(TimerSeconds(module, kRetryFirstLook), look, start,
                                         py::module_::import("time").attr("sleep")),
                          "port-conflict retry");
}

}  // namespace

void DefinePortRetry(py::module_& module) {
  py::handle m = module;
  py::dict ns;
  ns["__name__"] = module.attr("__name__");
  py::module_ builtins = py::module_::import("builtins");
  builtins.attr("exec")(builtins.attr("compile")(kPumpSource, "<run port retry>", "exec"), ns);
  module.attr("_port_retry_pump") = ns["_port_retry_pump"];
  module.def(
      "_schedule_port_error_retry",
      [m](py::object proc_id, py::object cmd, py::object cwd, py::object detected_ports) {
        ScheduleRetry(m, proc_id, cmd, cwd, detected_ports);
      },
      py::arg("proc_id"), py::arg("cmd"), py::arg("cwd"), py::arg("detected_ports"));
}

}  // namespace quillon::run_bind

// Safety contract: see event_stream.h.
#include "bindings/common/event_stream.h"

#include "bindings/common/guard.h"

namespace quillon::glue {
namespace {

// The body's loop (see event_stream.h): a wait is a (kind, seconds[, fd])
// tuple, anything else is handed back as it stands.
const char kStreamLoopSource[] = R"py(
import select as _select

def _wait_readable(fd, seconds):
    poller = _select.poll()
    poller.register(fd, _select.POLLIN)
    poller.poll(seconds * 1000.0)

def _stream_loop(step, changed, cond, sleep, monotonic):
    while True:
        out = step()
        if out.__class__ is not tuple:
            return out
        kind, seconds = out[0], out[1]
        if kind == "readable":
            _wait_readable(out[2], seconds)
            continue
        if kind == "sleep" or cond is None:
            sleep(seconds)
            continue
        deadline = monotonic() + seconds
        with cond:
            while not changed():
                left = deadline - monotonic()
                if left <= 0:
                    break
                cond.wait(left)
)py";

py::dict StreamHeaders() {
  py::dict headers;
  headers["Cache-Control"] = "no-cache";
  headers["X-Accel-Buffering"] = "no";
  return headers;
}

}  // namespace

py::object HostCondition(const char* name) {
  py::object utils = py::module_::import("sys").attr("modules").attr("get")("utils");
  if (utils.is_none()) return py::none();
  return py::getattr(utils, name, py::none());
}

py::object WaitForChange(double seconds) { return py::make_tuple("wait", seconds); }

py::object Sleep(double seconds) { return py::make_tuple("sleep", seconds); }

py::object WaitForReadable(int fd, double seconds) {
  if (fd < 0) return Sleep(seconds);
  return py::make_tuple("readable", seconds, fd);
}

void WakeWaiters(const char* tag, py::handle cond) {
  if (cond.is_none()) return;
  RunQuietly(tag, [&] {
    cond.attr("acquire")();
    try {
      cond.attr("notify_all")();
    } catch (...) {
      cond.attr("release")();
      throw;
    }
    cond.attr("release")();
  });
}

void DefineStreamLoop(py::module_& module, const char* loop_name) {
  py::dict ns;
  ns["__name__"] = module.attr("__name__");
  py::module_ builtins = py::module_::import("builtins");
  builtins.attr("exec")(builtins.attr("compile")(kStreamLoopSource, "<event stream>", "exec"), ns);
  py::object loop = ns["_stream_loop"];
  loop.attr("__name__") = loop_name;
  loop.attr("__qualname__") = loop_name;
  module.attr(loop_name) = loop;
}

py::object EventStream(py::handle module, const char* loop_name, const StreamSteps& steps) {
  py::module_ time = py::module_::import("time");
  py::object next = py::module_::import("functools")
                        .attr("partial")(module.attr(loop_name), steps.step, steps.changed,
                                         steps.cond, time.attr("sleep"), time.attr("monotonic"));
  py::object body = py::module_::import("builtins").attr("iter")(next, py::none());
  py::object response = EventStream(module, body);
  response.attr("call_on_close")(steps.close);
  py::object request = module.attr("request");
  if (py::hasattr(request, "call_on_close")) request.attr("call_on_close")(steps.close);
  return response;
}

py::object EventStream(py::handle module, py::object body) {
  return module.attr("Response")(body, py::arg("mimetype") = "text/event-stream",
                                 py::arg("headers") = StreamHeaders());
}

}  // namespace quillon::glue

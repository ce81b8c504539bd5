// Safety contract: see event_stream.h.
#include "bindings/common/event_stream.h"

#include <climits>

#include "bindings/common/guard.h"
#include "core/base/peer_socket.h"

namespace quillon::glue {
namespace {

// The body's loop (see event_stream.h): a wait is a (kind, seconds[, fd])
// tuple, anything else is handed back as it stands. With `gone` (the
// client's connection can be watched) no wait lasts past the next look at
// the connection, due every `every` seconds; a client found gone closes
// the stream and ends the body. A look that finds the client's sending side
// shut (a half-close, or a close whose reset only a write brings) sends
// the stream's probe chunk, when it has one: a client still reading takes
// it as nothing, one that closed answers it with a reset, which the next
// look finds. The probe goes again while the sending side stays shut, at
// gaps that double from a look's to 15 seconds, since a
// half-closed client may close later, after it read the last probe, and
// only a write can show that. `probe` is [chunk, when next due, gap]. A
// step is asked again only once its wait is over, as without a connection
// to watch.
const char kStreamLoopSource[] = R"py(
import select as _select

_PROBE_GAP_MAX = 15.0

def _wait_readable(fd, seconds):
    poller = _select.poll()
    poller.register(fd, _select.POLLIN)
    return bool(poller.poll(seconds * 1000.0))

def _wait_until(out, until, changed, cond, sleep, monotonic):
    kind = out[0]
    left = max(until - monotonic(), 0.0)
    if kind == "readable":
        return _wait_readable(out[2], left)
    if kind == "sleep" or cond is None:
        sleep(left)
        return False
    with cond:
        while not changed():
            left = until - monotonic()
            if left <= 0:
                return False
            cond.wait(left)
    return True

def _stream_loop(step, changed, cond, sleep, monotonic, gone, close, every, probe):
    look_at = monotonic() + every
    while True:
        out = step()
        if out.__class__ is not tuple:
            return out
        deadline = monotonic() + out[1]
        while True:
            until = deadline if gone is None else min(deadline, look_at)
            ready = _wait_until(out, until, changed, cond, sleep, monotonic)
            now = monotonic()
            if gone is not None and now >= look_at:
                look = gone()
                if look == 2:
                    close()
                    return None
                if look == 1 and probe is not None and now >= probe[1]:
                    probe[1] = now + probe[2]
                    probe[2] = min(probe[2] * 2.0, _PROBE_GAP_MAX)
                    return probe[0]
                look_at = now + every
            if ready or now >= deadline:
                break
)py";

// How often a waiting stream looks at its client's connection.
constexpr double kClientLookSeconds = 0.25;

// The request's connection, when the server hands the application its
// socket (werkzeug's and gunicorn's do), else None.
py::object ClientSocket(py::handle module) {
  py::object sock = py::none();
  RunQuietly("event stream client socket", [&] {
    py::object environ = module.attr("request").attr("environ");
    for (const char* key : {"werkzeug.socket", "gunicorn.socket"}) {
      py::object found = environ.attr("get")(key);
      if (found.is_none() || !py::hasattr(found, "fileno")) continue;
      sock = found;
      break;
    }
  });
  return sock;
}

// A look at the client of `sock` for the loop: 2 when it has left (its
// connection was reset, see LookAtPeer, or the server closed the socket:
// nobody can read the body then), 1 when it shut its sending side, else 0.
// Never blocks, never takes a byte; anything unclear counts as still there.
int ClientLook(py::handle sock) {
  int look = 0;
  RunQuietly("event stream client look", [&] {
    py::object number = sock.attr("fileno")();
    if (!PyLong_Check(number.ptr())) return;
    const long fd = PyLong_AsLong(number.ptr());
    if (fd == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (fd < 0) {
      look = 2;
    } else if (fd <= INT_MAX) {
      const PeerState state = LookAtPeer(static_cast<int>(fd));
      look = state == PeerState::kGone ? 2 : state == PeerState::kSendingShut ? 1 : 0;
    }
  });
  return look;
}

py::dict StreamHeaders() {
  py::dict headers;
  headers["Cache-Control"] = "no-cache";
  headers["X-Accel-Buffering"] = "no";
  return headers;
}

}  // namespace

int ClientSocketFd(py::handle module) {
  int fd = -1;
  py::object sock = ClientSocket(module);
  if (sock.is_none()) return fd;
  RunQuietly("event stream client socket", [&] {
    py::object number = sock.attr("fileno")();
    if (!PyLong_Check(number.ptr())) return;
    const long n = PyLong_AsLong(number.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (n >= 0 && n <= INT_MAX) fd = static_cast<int>(n);
  });
  return fd;
}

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
  py::object sock = ClientSocket(module);
  py::object gone = py::none();
  if (!sock.is_none()) gone = py::cpp_function([sock] { return ClientLook(sock); });
  py::object probe = py::none();
  if (!steps.probe.is_none()) {
    probe = py::list(py::make_tuple(steps.probe, 0.0, kClientLookSeconds));
  }
  py::object next = py::module_::import("functools")
                        .attr("partial")(module.attr(loop_name), steps.step, steps.changed,
                                         steps.cond, time.attr("sleep"), time.attr("monotonic"),
                                         gone, steps.close, kClientLookSeconds, probe);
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

// Server-sent-event responses that wait on the host's condition (a
// `threading.Condition` in the host's utils that its writers notify).
//
// A stream waits on the request's thread for most of its life, and at exit
// the interpreter ends such a thread by unwinding its stack, which must then
// hold no C++ frame of ours (an abort when the unwinding meets one). So the
// body's loop and its waits are Python: a small function made once per
// module at load runs `step()` and hands back what it gives, and every C++
// step returns without blocking. A step answers
//   - a chunk (str or bytes): the next write of the body;
//   - None: the body is over;
//   - WaitForChange(seconds): wait on the condition until `changed()`
//     answers true or the time is up (without a condition: sleep);
//   - Sleep(seconds): sleep, whatever changes;
//   - WaitForReadable(fd, seconds): wait until the descriptor is readable
//     or the time is up, for a stream whose news comes from threads that
//     never take the GIL (they make a descriptor readable instead).
//
// A client that leaves is noticed at the next write, and while nothing is
// written by a look at its connection (a reset: see LookAtPeer; a
// half-closed client still reads, and a stream with a probe chunk sends it
// to tell such a client from one that closed, again at doubling gaps up to
// 15 s while the sending side stays shut, since such a client may close
// later) every quarter second (when the
// server hands the application its socket, as werkzeug's and gunicorn's
// do): the loop cuts its waits there, and a client found gone closes the
// stream (its close hook) and ends the body, so a quiet stream holds no
// request thread for a client that has left. Steps are asked as often as
// without the look.
//
// Safety contract: everything here runs with the GIL held; the waits release
// it (they are the condition's, poll's and time.sleep). The look at the
// connection never blocks and never reads from it. The loop holds the
// condition's lock only while it checks `changed()` and waits, and the
// close hook also runs when the response or the request is closed.
#ifndef QUILLON_BINDINGS_COMMON_EVENT_STREAM_H_
#define QUILLON_BINDINGS_COMMON_EVENT_STREAM_H_

#include <pybind11/pybind11.h>

namespace quillon::glue {

namespace py = pybind11;

// The host's condition utils.<name>, or None when the host has none (or
// no utils module is loaded).
py::object HostCondition(const char* name);

// What a step answers when nothing is ready yet.
py::object WaitForChange(double seconds);
py::object Sleep(double seconds);
// `fd` < 0: sleep.
py::object WaitForReadable(int fd, double seconds);

// Wakes every waiter of `cond` (None: nothing to wake). What notify raises
// is logged under `tag` and swallowed: it runs from close hooks.
void WakeWaiters(const char* tag, py::handle cond);

// The descriptor of the request's connection when the server hands the
// application its socket (werkzeug's and gunicorn's do), else -1: for a
// handler that waits before its reply starts, to look at it (LookAtPeer,
// core/base/peer_socket.h) without the GIL. Valid while the request runs.
int ClientSocketFd(py::handle module);

// Makes the loop and stores it as module attribute `loop_name` (at load).
void DefineStreamLoop(py::module_& module, const char* loop_name);

struct StreamSteps {
  py::object step;                  // () -> chunk | None | a wait
  py::object changed = py::none();  // () -> bool, asked with the condition's lock held
  py::object close;                 // () -> None, when the response or request closes
  py::object cond = py::none();     // the host's condition, or None
  // A chunk every reader of the stream skips (an event-stream comment), sent
  // when the client shut its sending side (again at doubling gaps while it
  // stays shut), or None: never.
  py::object probe = py::none();
};

// A text/event-stream response (not cached, not buffered by a proxy) whose
// body is the module's loop over `steps`.
py::object EventStream(py::handle module, const char* loop_name, const StreamSteps& steps);

// A text/event-stream response with a fixed body.
py::object EventStream(py::handle module, py::object body);

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_EVENT_STREAM_H_

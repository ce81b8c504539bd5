// The bridge's coroutine methods are C++20 coroutines that asyncio runs as
// its own coroutines. A body returns PyTask and `co_await`s Python
// awaitables (the SDK's coroutines, futures); WrapTask turns it into a
// Python object of the type `_BridgeCoroutine`, which speaks the coroutine
// protocol (send/throw/close/__await__) and is registered as a
// collections.abc.Coroutine, so asyncio.iscoroutine, create_task and
// run_coroutine_threadsafe accept it. While the body waits, the object
// forwards send/throw to the awaited object's iterator exactly as
// `await` in a Python coroutine does, so futures, cancellation and
// asyncio's task machinery behave as they do for Python coroutines.
//
// In a body, every co_await stands alone in its statement on a named
// awaitable: `py::object sending = core.attr("send")(...); co_await
// sending;` (or `py::object r = co_await sending;`). GCC 12 destroys some
// temporaries of a full-expression holding a co_await twice (a braced
// aggregate, a lambda capturing by copy: in the operand or around the
// co_await), which with py::object members is a double decref; a statement
// with nothing but the co_await has no temporaries to lose.
// tests/mirel_bridge/test_co_await_statements.py keeps every source so.
//
// Safety contract: everything here runs with the GIL held (the event loop
// calls send/throw with it). A body's C++ or Python exception never escapes
// as a C++ exception into the interpreter: it is raised from send/throw as
// the Python exception. Destroying an unfinished coroutine destroys its
// frame (its locals' destructors run) and never resumes it.
#ifndef QUILLON_BINDINGS_MIREL_BRIDGE_COROUTINE_H_
#define QUILLON_BINDINGS_MIREL_BRIDGE_COROUTINE_H_

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace quillon::bridge_bind {

namespace py = pybind11;

class PyTask {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  // What `co_await <python object>` suspends on.
  struct Awaiter {
    py::object awaitable;
    promise_type* promise = nullptr;
    bool await_ready() const noexcept { return false; }
    void await_suspend(Handle h) {
      promise = &h.promise();
      promise->pending = std::move(awaitable);
    }
    // The awaited object's result, or its exception raised here as
    // py::error_already_set.
    py::object await_resume();
  };

  struct promise_type {
    py::object result;
    std::exception_ptr error;
    py::object pending;  // set while suspended: the object awaited
    py::object resume_value;
    std::optional<py::error_already_set> resume_error;

    PyTask get_return_object() { return PyTask(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value) { result = std::move(value); }
    void unhandled_exception() noexcept { error = std::current_exception(); }
    Awaiter await_transform(py::object awaitable) { return Awaiter{std::move(awaitable)}; }
  };

  PyTask(PyTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  PyTask& operator=(PyTask&&) = delete;
  ~PyTask() {
    if (handle_) handle_.destroy();
  }
  Handle Release() { return std::exchange(handle_, {}); }

 private:
  explicit PyTask(Handle h) : handle_(h) {}
  Handle handle_;
};

// Registers `_BridgeCoroutine` on `module` (once, at load).
void DefineCoroutineType(py::module_& module);

// A new `_BridgeCoroutine` that runs `task`, named `name` with the
// qualified name `qualname` (for instance "MIRELService.list_friends").
py::object WrapTask(PyTask task, const std::string& name, const std::string& qualname);

// The qualified name of a `_BridgeCoroutine` ("" for any other object).
std::string BridgeCoroutineQualname(py::handle object);

// True for an exception of the interpreter's Exception family (what the
// bridge's guarded blocks catch); cancellation and exit requests are not.
inline bool IsOrdinaryError(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace quillon::bridge_bind

#endif  // QUILLON_BINDINGS_MIREL_BRIDGE_COROUTINE_H_

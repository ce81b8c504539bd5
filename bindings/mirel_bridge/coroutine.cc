// Safety contract: see coroutine.h. The frame of a body is resumed only
// from Step (GIL held, never re-entered: a nested send raises ValueError as
// Python's coroutines do) and destroyed exactly once.
#include "bindings/mirel_bridge/coroutine.h"

#include <pybind11/pybind11.h>

namespace quillon::bridge_bind {
namespace {

[[noreturn]] void RaiseObject(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

[[noreturn]] void RaiseStopIteration(py::object value) {
  py::object stop = py::reinterpret_borrow<py::object>(PyExc_StopIteration)(std::move(value));
  RaiseObject(stop);
}

// The iterator that `await obj` drives, as the interpreter finds it.
py::object AwaitIterator(py::handle awaitable) {
  if (!py::hasattr(awaitable, "__await__")) {
    throw py::type_error("'" +
                         std::string(py::str(py::type::handle_of(awaitable).attr("__name__"))) +
                         "' object can't be awaited");
  }
  return awaitable.attr("__await__")();
}

class BridgeCoroutine {
 public:
  BridgeCoroutine(PyTask::Handle h, std::string name, std::string qualname)
      : handle_(h), name_(std::move(name)), qualname_(std::move(qualname)) {}
  ~BridgeCoroutine() { Destroy(); }
  BridgeCoroutine(const BridgeCoroutine&) = delete;
  BridgeCoroutine& operator=(const BridgeCoroutine&) = delete;

  py::object Send(py::object value) { return Step(false, std::move(value)); }

  py::object Throw(py::object type, py::object value, py::object traceback) {
    py::object exc = type;
    if (PyExceptionClass_Check(type.ptr())) {
      exc =
          value.is_none() ? type() : (PyExceptionInstance_Check(value.ptr()) ? value : type(value));
    } else if (!PyExceptionInstance_Check(type.ptr())) {
      throw py::type_error(
          "exceptions must be classes or instances deriving from BaseException, not " +
          std::string(py::str(py::type::handle_of(type).attr("__name__"))));
    }
    if (!traceback.is_none()) PyException_SetTraceback(exc.ptr(), traceback.ptr());
    return Step(true, std::move(exc));
  }

  void Close() {
    if (running_) throw py::value_error("coroutine already executing");
    if (delegate_ && py::hasattr(delegate_, "close")) {
      try {
        delegate_.attr("close")();
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("closing an awaited object of a bridge coroutine");
      }
    }
    delegate_ = py::object();
    finished_ = true;
    Destroy();
  }

  py::object Self(py::object self) { return self; }
  py::object AwaitedObject() const { return delegate_ ? delegate_ : py::none(); }
  bool running() const { return running_; }
  const std::string& name() const { return name_; }
  const std::string& qualname() const { return qualname_; }

 private:
  struct RunningMark {
    explicit RunningMark(bool* flag) : flag_(flag) { *flag_ = true; }
    ~RunningMark() { *flag_ = false; }
    bool* flag_;
  };

  void Destroy() {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  // Forwards one send/throw to the awaited iterator. True when it yielded
  // (*yielded set); false when it finished, its value or error now waiting
  // for the body.
  bool Forward(bool throwing, const py::object& arg, py::object* yielded) {
    try {
      if (throwing) {
        *yielded = delegate_.attr("throw")(arg);
        return true;
      }
      // PyIter_Send hands back a return value directly (PyIter_Next would
      // swallow it with the StopIteration).
      PyObject* out = nullptr;
      const PySendResult r = PyIter_Send(delegate_.ptr(), arg.ptr(), &out);
      if (r == PYGEN_ERROR) throw py::error_already_set();
      py::object value = py::reinterpret_steal<py::object>(out);
      if (r == PYGEN_NEXT) {
        *yielded = std::move(value);
        return true;
      }
      delegate_ = py::object();
      handle_.promise().resume_value = std::move(value);
      return false;
    } catch (py::error_already_set& e) {
      delegate_ = py::object();
      if (e.matches(PyExc_StopIteration)) {
        handle_.promise().resume_value = e.value().attr("value");
      } else {
        handle_.promise().resume_error = std::move(e);
      }
      return false;
    }
  }

  py::object Step(bool throwing, py::object arg) {
    if (!handle_ || finished_) {
      if (throwing) RaiseObject(arg);
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      throw py::error_already_set();
    }
    if (running_) throw py::value_error("coroutine already executing");
    RunningMark mark(&running_);
    py::object yielded;
    if (delegate_) {
      if (Forward(throwing, arg, &yielded)) return yielded;
    } else if (throwing) {
      // Thrown in before the body ever ran: it ends without running.
      finished_ = true;
      Destroy();
      RaiseObject(arg);
    } else if (!started_ && !arg.is_none()) {
      throw py::type_error("can't send non-None value to a just-started coroutine");
    }
    started_ = true;
    for (;;) {
      handle_.resume();
      PyTask::promise_type& promise = handle_.promise();
      if (handle_.done()) {
        finished_ = true;
        std::exception_ptr error = promise.error;
        py::object result = std::move(promise.result);
        Destroy();
        if (error) std::rethrow_exception(error);
        RaiseStopIteration(result ? result : py::none());
      }
      py::object pending = std::exchange(promise.pending, py::object());
      try {
        delegate_ = AwaitIterator(pending);
      } catch (py::error_already_set& e) {
        promise.resume_error = std::move(e);
        continue;
      }
      if (Forward(false, py::none(), &yielded)) return yielded;
    }
  }

  PyTask::Handle handle_;
  py::object delegate_;
  bool started_ = false;
  bool finished_ = false;
  bool running_ = false;
  std::string name_;
  std::string qualname_;
};

}  // namespace

py::object PyTask::Awaiter::await_resume() {
  if (promise->resume_error) {
    py::error_already_set error = std::move(*promise->resume_error);
    promise->resume_error.reset();
    throw error;
  }
  py::object value = std::exchange(promise->resume_value, py::object());
  return value ? value : py::none();
}

void DefineCoroutineType(py::module_& module) {
  py::class_<BridgeCoroutine> cls(module, "_BridgeCoroutine");
  cls.def("send", &BridgeCoroutine::Send, py::arg("value"))
      .def("throw", &BridgeCoroutine::Throw, py::arg("typ"), py::arg("val") = py::none(),
           py::arg("tb") = py::none())
      .def("close", &BridgeCoroutine::Close)
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](BridgeCoroutine& c) { return c.Send(py::none()); })
      .def_property_readonly("cr_await", &BridgeCoroutine::AwaitedObject)
      .def_property_readonly("cr_running", &BridgeCoroutine::running)
      .def_property_readonly("cr_frame", [](py::object) { return py::none(); })
      .def_property_readonly("cr_code", [](py::object) { return py::none(); })
      .def("__repr__",
           [](const BridgeCoroutine& c) { return "<coroutine object " + c.qualname() + ">"; });
  // The type's own __name__/__qualname__ are guarded by the metaclass, so
  // the per-object names go straight into the class dictionary.
  PyObject* type_dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  py::object property = py::module_::import("builtins").attr("property");
  py::object name_getter = py::cpp_function([](const BridgeCoroutine& c) { return c.name(); });
  py::object qualname_getter =
      py::cpp_function([](const BridgeCoroutine& c) { return c.qualname(); });
  PyDict_SetItemString(type_dict, "__name__", property(name_getter).ptr());
  PyDict_SetItemString(type_dict, "__qualname__", property(qualname_getter).ptr());
  PyType_Modified(reinterpret_cast<PyTypeObject*>(cls.ptr()));
  // asyncio asks collections.abc.Coroutine; register explicitly rather than
  // rely on the structural check.
  py::module_::import("collections.abc").attr("Coroutine").attr("register")(cls);
}

std::string BridgeCoroutineQualname(py::handle object) {
  if (!py::isinstance<BridgeCoroutine>(object)) return "";
  return object.cast<const BridgeCoroutine&>().qualname();
}

py::object WrapTask(PyTask task, const std::string& name, const std::string& qualname) {
  return py::cast(new BridgeCoroutine(task.Release(), name, qualname),
                  py::return_value_policy::take_ownership);
}

}  // namespace quillon::bridge_bind

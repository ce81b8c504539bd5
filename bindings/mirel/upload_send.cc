// The coroutine that sends an uploaded file: it drives the bridge's
// send_file coroutine step by step (as `await` would) and removes the
// upload once that send has finished, whether it returned, raised or was
// cancelled. The route waits at most the bridge's usual time for it; a
// send still running then keeps its file until it ends.
//
// Safety contract: the upload is removed exactly once; after the route has
// settled a send that never started, the send never starts (it answers
// False), so a file is never read after its removal. All of it runs with
// the GIL held (request thread or bridge loop).
#include <pybind11/pybind11.h>

#include "bindings/common/request.h"
#include "bindings/mirel/mirel_module.h"
#include "core/mirel/upload_files.h"

namespace quillon::mirel_bind {
namespace {

class UploadSend {
 public:
  UploadSend(py::object inner, std::string folder, std::string name)
      : inner_(std::move(inner)), folder_(std::move(folder)), name_(std::move(name)) {}
  UploadSend(const UploadSend&) = delete;
  UploadSend& operator=(const UploadSend&) = delete;
  ~UploadSend() { Remove(); }

  py::object Send(py::object value) {
    return Step([&] { return inner_.attr("send")(value); });
  }
  py::object Throw(py::args args) {
    return Step([&] { return inner_.attr("throw")(*args); });
  }
  void Close() {
    try {
      inner_.attr("close")();
    } catch (...) {
      Remove();
      throw;
    }
    Remove();
  }
  // After the route's wait: a send that never started is given up.
  void Settle() {
    if (started_) return;
    given_up_ = true;
    try {
      inner_.attr("close")();
    } catch (py::error_already_set&) {
    }
    Remove();
  }

 private:
  template <class Call>
  py::object Step(Call&& call) {
    if (given_up_ && !started_) {
      PyErr_SetObject(PyExc_StopIteration, Py_False);
      throw py::error_already_set();
    }
    started_ = true;
    try {
      return call();
    } catch (...) {
      // StopIteration (the send returned) or its failure: it is over.
      Remove();
      throw;
    }
  }
  void Remove() {
    if (removed_) return;
    removed_ = true;
    mirel::RemoveUpload(folder_, name_);
  }

  py::object inner_;
  std::string folder_;
  std::string name_;
  bool started_ = false;
  bool given_up_ = false;
  bool removed_ = false;
};

}  // namespace

void DefineUploadSendType(py::module_& module) {
  py::class_<UploadSend> cls(module, "_UploadSend");
  cls.def("send", &UploadSend::Send)
      .def("throw", &UploadSend::Throw)
      .def("close", &UploadSend::Close)
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](UploadSend& self) { return self.Send(py::none()); });
  // asyncio schedules any registered Coroutine, as it does its own.
  py::module_::import("collections.abc").attr("Coroutine").attr("register")(cls);
}

py::object MakeUploadSend(py::handle inner, const std::string& folder, const std::string& name) {
  return py::cast(new UploadSend(py::reinterpret_borrow<py::object>(inner), folder, name),
                  py::return_value_policy::take_ownership);
}

void SettleUploadSend(py::handle upload_send) { upload_send.cast<UploadSend&>().Settle(); }

}  // namespace quillon::mirel_bind

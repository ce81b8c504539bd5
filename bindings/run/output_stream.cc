// GET /api/run/output/stream: one process's output as server-sent events,
// from a given position until the process ends.
//
// The stream wakes as soon as the host records new output (the host's
// optional `output_changed` condition, notified on every append and when a
// process's exit is recorded) and otherwise looks every 0.1 s. Everything
// ready at a wake-up goes out in one write: the frames of all new items,
// one event each, up to `_STREAM_CHUNK_BYTES`; past that the next write
// follows at once, without a wait, so a fast printer is followed as fast as
// the client reads and the stream never holds more than one write. Items
// are read from the host a batch at a time. Once the process has ended,
// every item not yet sent goes out before the exit event, so a program's
// last lines are never lost; a reader behind what the host still keeps is
// told how many items are gone (a `dropped` event). A client that leaves
// a silent process's stream is noticed by the shared loop's look at its
// connection, which closes the stream.
//
// Safety contract: a stream holds at most one write (its budget, or one
// larger frame) and one batch of the host's items, whatever the output's
// length; its waits are Python's (the shared event-stream loop of
// bindings/common: no C++ frame waits on the request's thread); the host's
// list is only read. An error while the body is sent
// ends the body, never the server.
#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>

#include "bindings/common/event_stream.h"
#include "bindings/common/guard.h"
#include "bindings/common/process_registry.h"
#include "bindings/common/request.h"
#include "bindings/run/run_internal.h"
#include "core/run/output_pager.h"

namespace quillon::run_bind {
namespace {

using glue::Truthy;

constexpr char kNotFoundFrame[] = "event: done\ndata: \"Process not found\"\n\n";

// The item's `type` (default "stdout") as the event name; the usual item, a
// dict with a str type, is read without a Python call.
void AppendEventName(py::handle item, std::string* out) {
  if (PyDict_CheckExact(item.ptr())) {
    PyObject* type = PyDict_GetItemString(item.ptr(), "type");  // borrowed
    if (type == nullptr) {
      out->append("stdout");
      return;
    }
    if (PyUnicode_CheckExact(type)) {
      Py_ssize_t size = 0;
      if (const char* data = PyUnicode_AsUTF8AndSize(type, &size)) {
        out->append(data, static_cast<size_t>(size));
        return;
      }
      PyErr_Clear();
    }
  }
  py::object type = item.attr("get")("type", "stdout");
  out->append(py::str(type).cast<std::string>());
}

class OutputStream {
 public:
  OutputStream(py::handle module, py::object proc_id, long long since)
      : module_(py::reinterpret_borrow<py::object>(module)),
        proc_id_(std::move(proc_id)),
        chunk_budget_(BudgetBytes(module, kStreamChunkBytes)),
        pager_(since, chunk_budget_),
        json_dumps_(py::module_::import("json").attr("dumps")),
        cond_(glue::HostCondition("output_changed")) {}

  const py::object& cond() const { return cond_; }

  // The next step of the body (glue::EventStream): a chunk, a wait, or None
  // at the end.
  py::object Step() {
    try {
      while (chunk_.empty() && !ended_ && alive_) {
        if (phase_ == Phase::kStart) {
          phase_ = Phase::kLook;
          return WaitFor(kStreamFirstWait);
        }
        if (phase_ == Phase::kMissing) {
          // The list was missing a grace ago: still missing, the stream ends.
          if (Outputs().is_none()) {
            chunk_ += kNotFoundFrame;
            ended_ = true;
            break;
          }
          phase_ = Phase::kLook;
          return WaitFor(kStreamPollInterval);
        }
        pager_.NewPage();
        if (py::object pause = Look(); !pause.is_none()) return pause;
      }
    } catch (...) {
      Finish();
      throw;
    }
    if (chunk_.empty()) {
      Finish();
      return py::none();
    }
    py::bytes chunk(chunk_.data(), static_cast<py::ssize_t>(chunk_.size()));
    chunk_.clear();
    // One huge item may have stretched the buffers; they go back to the budget.
    if (chunk_.capacity() > 2 * chunk_budget_) std::string().swap(chunk_);
    if (frame_.capacity() > chunk_budget_) std::string().swap(frame_);
    return chunk;
  }

  // True when there is something to look at: new items, or a recorded exit
  // (reported once, so a record that disagrees with the state probe cannot
  // turn the waits into a busy loop), or the client went away.
  bool Changed() {
    if (!alive_) return true;
    py::object outputs = Outputs();
    if (!outputs.is_none() && static_cast<long long>(py::len(outputs)) != last_len_) return true;
    if (exit_noticed_) return false;
    // A record that does not say it ended is taken as running.
    const std::optional<glue::ProcessRecord> record =
        glue::FindProcess(module_.attr("running_processes"), proc_id_);
    exit_noticed_ = record && !record->running.value_or(true);
    return exit_noticed_;
  }

  // The client went away (or the body was closed): stop at the next look.
  void Close() {
    alive_ = false;
    glue::WakeWaiters("run output stream", cond_);
  }

 private:
  enum class Phase { kStart, kLook, kMissing };

  void Finish() {
    ended_ = true;
    alive_ = false;
  }

  py::object WaitFor(const char* timer) const {
    return glue::WaitForChange(TimerSeconds(module_, timer));
  }
  py::object SleepFor(const char* timer) const { return glue::Sleep(TimerSeconds(module_, timer)); }

  py::object Outputs() { return module_.attr("process_outputs").attr("get")(proc_id_); }

  void AppendFrame(py::handle item, std::string* out) {
    *out += "event: ";
    AppendEventName(item, out);
    *out += "\ndata: ";
    if (!AppendItemJson(item, out)) *out += json_dumps_(item).cast<std::string>();
    *out += "\n\n";
  }

  // One look at the host: fills the chunk (new frames, the exit or the
  // not-found frame) and returns None, or returns the wait before the next.
  py::object Look() {
    py::object outputs = Outputs();
    if (outputs.is_none()) {
      if (exiting_) {  // the host let the list go after the end
        QueueExit();
        return py::none();
      }
      phase_ = Phase::kMissing;
      return SleepFor(kStreamMissingGrace);
    }
    if (!Fill(outputs)) return py::none();  // a full chunk; more is ready at once
    if (!exiting_ && !Truthy(module_.attr("_verify_process_state")(proc_id_))) {
      // The host has recorded all of the output by now: send the rest first,
      // as far as the list reaches at this moment.
      exiting_ = true;
      py::object last = Outputs();
      final_len_ = last.is_none() ? 0 : static_cast<long long>(py::len(last));
      if (!last.is_none() && !Fill(last)) return py::none();
    }
    if (exiting_) {
      QueueExit();
      return py::none();
    }
    if (!chunk_.empty()) return py::none();
    return WaitFor(kStreamPollInterval);
  }

  // Adds the frames of the items from the reader's position on (up to the
  // final length once the process has ended) until the chunk's budget is
  // spent. True when it caught up with what the list held.
  bool Fill(const py::object& outputs) {
    const long long now = static_cast<long long>(py::len(outputs));
    last_len_ = now;
    const long long length = exiting_ ? std::min(now, final_len_) : now;
    long long dropped = 0;  // told once, before the items that follow the gap
    for (auto range = pager_.Ask(length); !range.empty(); range = pager_.Ask(length)) {
      py::object items = OutputSlice(outputs, range.begin, range.end);
      const long long kept = static_cast<long long>(py::len(items));
      dropped += pager_.Answered(range, kept);
      long long left = std::min(kept, range.size());
      for (py::handle item : items) {
        if (left-- <= 0) break;
        frame_.clear();
        AppendFrame(item, &frame_);
        TellDropped(&dropped);
        if (!pager_.Fits(frame_.size())) return false;  // sent with the next chunk
        chunk_ += frame_;
        pager_.Took(frame_.size());
      }
    }
    TellDropped(&dropped);
    return true;  // Ask found nothing more up to `length`
  }

  void TellDropped(long long* dropped) {
    if (*dropped == 0) return;
    const std::string notice =
        "event: dropped\ndata: {\"dropped\": " + std::to_string(*dropped) + "}\n\n";
    chunk_ += notice;
    pager_.Added(notice.size());
    *dropped = 0;
  }

  void QueueExit() {
    const std::optional<glue::ProcessRecord> record =
        glue::FindProcess(module_.attr("running_processes"), proc_id_);
    py::dict data;
    data["exit_code"] = record && Truthy(record->exit_code) ? record->exit_code : py::int_(0);
    chunk_ += "event: exit\ndata: " + json_dumps_(data).cast<std::string>() + "\n\n";
    ended_ = true;
  }

  py::object module_;
  py::object proc_id_;
  size_t chunk_budget_;
  run::OutputPager pager_;
  long long last_len_ = -1;
  long long final_len_ = 0;
  py::object json_dumps_;
  py::object cond_;
  std::atomic<bool> alive_{true};
  Phase phase_ = Phase::kStart;
  bool exit_noticed_ = false;
  bool exiting_ = false;
  bool ended_ = false;
  std::string chunk_;  // the frames of the next write
  std::string frame_;  // one frame being made
};

// `since` as int() reads its text; 0 when it is absent or no integer.
long long SinceOrZero(const glue::RequestReader& query) {
  try {
    py::object raw = query.Has("since") ? query.Raw("since") : py::object(py::int_(0));
    py::object value = py::module_::import("builtins").attr("int")(raw);
    int overflow = 0;
    const long long since = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN / 2;
    return since;
  } catch (py::error_already_set&) {
    return 0;
  }
}

}  // namespace

py::object StreamOutput(py::handle module) {
  const glue::RequestReader query = glue::RequestReader::Query(module);
  py::object proc_id = query.Has("proc_id") ? query.Raw("proc_id") : py::object(py::str(""));
  const long long since = SinceOrZero(query);
  if (!Truthy(proc_id) ||
      (!Truthy(module.attr("process_outputs").attr("__contains__")(proc_id)) &&
       !Truthy(module.attr("running_processes").attr("__contains__")(proc_id)))) {
    return glue::EventStream(module, py::str(kNotFoundFrame));
  }
  auto stream = std::make_shared<OutputStream>(module, proc_id, since);
  glue::StreamSteps steps;
  steps.step = py::cpp_function([stream]() { return stream->Step(); });
  steps.changed = py::cpp_function([stream]() { return stream->Changed(); });
  steps.close = py::cpp_function([stream]() { stream->Close(); });
  steps.cond = stream->cond();
  // Read as nothing by an event-stream reader: it tells a client that
  // closed from one that only shut its sending side.
  steps.probe = py::str(": keep-alive\n\n");
  return glue::EventStream(module, "_output_stream_next", steps);
}

void DefineOutputStream(py::module_& module) {
  glue::DefineStreamLoop(module, "_output_stream_next");
}

}  // namespace quillon::run_bind

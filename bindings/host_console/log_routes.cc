// POST /api/server/logs (the last lines) and GET /api/server/logs/stream
// (every new line, live, as server-sent events).
//
// Safety contract:
// - Every line served, from the file or the host's in-memory log, has
//   tokens and URL credentials masked first.
// - The log file is read as bytes from the position really reached: nothing
//   is sent twice, a line (or a character) cut by a read is held until its
//   end arrives, and truncation or rotation starts the file over. A FIFO or
//   folder in place of the log never blocks a request.
// - The stream never holds the GIL while it waits or reads the file, holds
//   the host's log lock only for the copy of its buffer, wakes on the
//   host's `log_changed` notification when the host offers one (and looks at
//   the file at least every `_LOG_STREAM_POLL` seconds), and writes a
//   keep-alive comment after `_LOG_STREAM_KEEPALIVE` quiet seconds. A client
//   that went away is noticed on a quiet log too, by the shared loop's look
//   at its connection.
// - Its waits are Python's (the shared event-stream loop of bindings/common),
//   so a server that exits while a stream waits ends the waiting thread
//   without a C++ frame of ours on it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bindings/common/event_stream.h"
#include "bindings/common/flask_glue.h"
#include "bindings/common/request.h"
#include "bindings/common/timers.h"
#include "bindings/host_console/console_module.h"
#include "core/console/log_follow.h"
#include "core/console/log_redact.h"
#include "core/console/log_tail.h"

namespace quillon::console_bind {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kKeepAlive[] = ": keep-alive\n\n";
constexpr char kStreamLoop[] = "_log_stream_next";
constexpr size_t kMaxChunk = 64 * 1024;
// The shortest poll and keep-alive period: a timer set to 0 must not turn
// a stream into a busy loop.
constexpr double kShortestWait = 0.01;

// `count` of the log tail: an integer (clamped to the C++ range) or a
// boolean; anything else present is refused.
long long ReadCount(glue::RequestReader& reader) {
  if (!reader.Has("count")) return 100;
  py::object value = reader.Raw("count");
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? 1 : 0;
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    if (!PyErr_Occurred()) return n;
    PyErr_Clear();
  }
  reader.Fail("count must be an integer");
  return 0;
}

py::list MemoryTail(py::handle module, long long count) {
  py::list entries = py::list(module.attr("_log_buffer"));
  const size_t n = py::len(entries);
  py::list lines;
  for (size_t i = console::TailStart(n, count); i < n; ++i) {
    py::handle entry = entries[i];
    py::str line = py::str(entry[py::str("time")]) + py::str(" ") + py::str(entry[py::str("text")]);
    lines.append(RedactedText(line));
  }
  return lines;
}

// The host's count of entries ever appended (its buffer is trimmed at the
// front), when it offers one.
py::object HostAttr(const char* name) {
  py::object utils = py::module_::import("sys").attr("modules").attr("get")("utils");
  if (utils.is_none()) return py::none();
  return py::getattr(utils, name, py::none());
}

class LogStream {
 public:
  explicit LogStream(py::handle module)
      : buffer_(module.attr("_log_buffer")),
        lock_(module.attr("_log_lock")),
        dumps_(py::module_::import("json").attr("dumps")),
        datetime_(py::module_::import("datetime")),
        cond_(glue::HostCondition("log_changed")),
        follower_(JoinHostPath(module.attr("CONFIG_DIR"), "server.log")),
        poll_(std::max(glue::TimerSeconds(module, "_LOG_STREAM_POLL", 0.5), kShortestWait)),
        keepalive_(
            std::max(glue::TimerSeconds(module, "_LOG_STREAM_KEEPALIVE", 15.0), kShortestWait)) {}

  const py::object& cond() const { return cond_; }

  // The next step of the body (glue::EventStream): a chunk, a wait, or None
  // once the stream is over.
  py::object Step() {
    if (finished_) return py::none();
    try {
      if (!started_) {
        Start();
        return Sent(kKeepAlive);  // the client sees the response at once
      }
      while (alive_) {
        TakeHostLog();
        const bool more = TakeFile();
        if (!pending_.empty()) return Sent(TakeChunk());
        if (more) continue;
        const double quiet = std::chrono::duration<double>(Clock::now() - last_sent_).count();
        if (quiet >= keepalive_) return Sent(kKeepAlive);
        return glue::WaitForChange(std::min(poll_, keepalive_ - quiet));
      }
    } catch (...) {
      Finish();
      throw;
    }
    Finish();
    return py::none();
  }

  // New host log entries, or the close: the wait is over.
  bool Changed() { return !alive_ || HostLogGrew(); }

  // The response was closed (the client went away): end at the next look.
  void Close() {
    alive_ = false;
    glue::WakeWaiters("log stream", cond_);
  }

 private:
  void Finish() {
    finished_ = true;
    alive_ = false;
  }

  py::object Sent(const std::string& chunk) {
    last_sent_ = Clock::now();
    return py::str(chunk);
  }

  // Host's total count of appended entries, or -1 when it keeps none.
  long long HostAppended() {
    py::object total = HostAttr("_log_appended");
    if (total.is_none() || !PyLong_Check(total.ptr())) return -1;
    return total.cast<long long>();
  }

  void Start() {
    started_ = true;
    glue::WithoutGil([this] { follower_.StartAtEnd(); });
    seen_ = HostAppended();
    idx_ = static_cast<long long>(py::len(buffer_));
  }

  bool HostLogGrew() {
    if (seen_ >= 0) return HostAppended() > seen_;
    return static_cast<long long>(py::len(buffer_)) > idx_;
  }

  void TakeHostLog() {
    if (!HostLogGrew()) return;
    py::list entries;
    long long appended = -1;
    lock_.attr("acquire")();
    try {
      entries = py::list(buffer_);
      if (seen_ >= 0) appended = HostAppended();
    } catch (...) {
      lock_.attr("release")();
      throw;
    }
    lock_.attr("release")();
    const long long n = static_cast<long long>(py::len(entries));
    long long from = idx_;
    if (seen_ >= 0 && appended >= 0) {
      from = n - std::min(n, appended - seen_);
      seen_ = appended;
    }
    for (long long i = std::max(0LL, from); i < n; ++i) {
      py::handle entry = entries[static_cast<size_t>(i)];
      py::dict frame;
      frame["type"] = "log";
      frame["text"] = RedactedText(entry[py::str("text")]);
      frame["time"] = entry[py::str("time")];
      Queue(frame);
    }
    idx_ = n;
  }

  // Reads what the file gained (without the GIL); true when more is waiting.
  bool TakeFile() {
    std::vector<std::string> lines;
    const bool more = glue::WithoutGil([&] {
      const bool waiting = follower_.Poll(&lines);
      for (std::string& line : lines) line = console::RedactLogLine(line);
      return waiting;
    });
    if (lines.empty()) return more;
    py::object utc = datetime_.attr("timezone").attr("utc");
    py::object now = datetime_.attr("datetime").attr("now");
    for (const std::string& line : lines) {
      py::object text = py::str(line).attr("strip")();
      if (!glue::Truthy(text)) continue;
      py::dict frame;
      frame["type"] = "log";
      frame["text"] = text;
      frame["time"] = now(utc).attr("isoformat")();
      Queue(frame);
    }
    return more;
  }

  void Queue(const py::dict& frame) {
    pending_.push_back("data: " + dumps_(frame).cast<std::string>() + "\n\n");
  }

  std::string TakeChunk() {
    std::string chunk = std::move(pending_.front());
    pending_.pop_front();
    while (!pending_.empty() && chunk.size() + pending_.front().size() <= kMaxChunk) {
      chunk += pending_.front();
      pending_.pop_front();
    }
    return chunk;
  }

  py::object buffer_;
  py::object lock_;
  py::object dumps_;
  py::object datetime_;
  py::object cond_;
  console::LogFollower follower_;
  double poll_;
  double keepalive_;
  std::atomic<bool> alive_{true};
  bool started_ = false;
  bool finished_ = false;
  long long seen_ = -1;
  long long idx_ = 0;
  Clock::time_point last_sent_ = Clock::now();
  std::deque<std::string> pending_;
};

}  // namespace

py::object ServerLogs(py::handle module) {
  // An empty body of any JSON type ([] or "" as well as {}) asks for the
  // default; any other body must be an object.
  glue::RequestReader reader = glue::RequestReader::BodyOrEmptyWhenFalse(module);
  const long long count = ReadCount(reader);
  if (!reader.ok()) return reader.Reject(module);

  const std::string path = JoinHostPath(module.attr("CONFIG_DIR"), "server.log");
  Result<console::LogTail> tail =
      glue::WithoutGil([&] { return console::ReadLogTail(path, count); });
  py::dict reply;
  if (tail.ok()) {
    py::list lines;
    for (const std::string& line : tail->lines) lines.append(py::str(line));
    reply["lines"] = lines;
    reply["source"] = "file";
    reply["total"] = tail->total;
  } else if (tail.status().code() == StatusCode::kNotFound) {
    reply["lines"] = py::list();
    reply["source"] = "memory";
    reply["total"] = py::len(module.attr("_log_buffer"));
  } else {
    reply["lines"] = MemoryTail(module, count);
    reply["source"] = "memory";
    reply["total"] = py::len(module.attr("_log_buffer"));
  }
  return glue::Reply(module, reply);
}

py::object ServerLogsStream(py::handle module) {
  auto stream = std::make_shared<LogStream>(module);
  glue::StreamSteps steps;
  steps.step = py::cpp_function([stream]() { return stream->Step(); });
  steps.changed = py::cpp_function([stream]() { return stream->Changed(); });
  steps.close = py::cpp_function([stream]() { stream->Close(); });
  steps.cond = stream->cond();
  return glue::EventStream(module, kStreamLoop, steps);
}

void DefineLogStream(py::module_& module) { glue::DefineStreamLoop(module, kStreamLoop); }

}  // namespace quillon::console_bind

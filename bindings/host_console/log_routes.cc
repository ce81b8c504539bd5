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
// - The log's byte budget (the host's `SERVER_LOG_BYTES_LIMIT`, else 1 MiB)
//   bounds both readers: the tail reads at most the file's newest budget of
//   bytes and answers at most that many bytes of lines (as JSON text, the
//   newest first, a line at most 64 KiB), saying what it left out; the
//   stream reads on only while its queue holds less than one step sends
//   (64 KiB), never falls further behind the file's end than the budget,
//   and tells the client where it skipped (`event: dropped`).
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
#include "core/console/log_lines.h"
#include "core/console/log_redact.h"
#include "core/console/log_tail.h"

namespace quillon::console_bind {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kKeepAlive[] = ": keep-alive\n\n";
constexpr char kStreamLoop[] = "_log_stream_next";
// What one step sends at most (frames joined up to it; a larger frame
// goes alone), and the most the file is read by at once: a step reads on
// only while its queue holds less than this.
constexpr size_t kStepBytes = 64 * 1024;
// Reads of the file one step makes at most when they queue nothing.
constexpr int kReadsPerStep = 16;
// The log's byte budget where the host names none (utils.SERVER_LOG_BYTES_LIMIT).
constexpr size_t kLogBytes = 1 << 20;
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

// The server log's byte budget: the host's, where it names one. The file
// is kept within it, the tail reads at most its newest part, and the
// stream never falls further behind the file's end.
size_t LogBudget() {
  py::object value = HostAttr("SERVER_LOG_BYTES_LIMIT");
  if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0 && n > 0) return static_cast<size_t>(n);
  }
  return kLogBytes;
}

class LogStream {
 public:
  explicit LogStream(py::handle module)
      : buffer_(module.attr("_log_buffer")),
        lock_(module.attr("_log_lock")),
        dumps_(py::module_::import("json").attr("dumps")),
        datetime_(py::module_::import("datetime")),
        cond_(glue::HostCondition("log_changed")),
        follower_(JoinHostPath(module.attr("CONFIG_DIR"), "server.log"),
                  FollowOptions(LogBudget())),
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
        const bool more = Fill();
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
  // A line of the file, or (skipped > 0) the gap of a jump.
  struct FileLine {
    std::string text;
    unsigned long long skipped;
  };

  static console::LogFollower::Options FollowOptions(size_t budget) {
    console::LogFollower::Options options;
    options.max_read = kStepBytes;
    options.max_lag = budget;
    return options;
  }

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

  bool Full() const { return pending_bytes_ >= kStepBytes; }

  // Queues frames while the queue holds less than one step sends: host
  // log entries first, then the file's lines, reading the file only when
  // the lines read before are all queued. True when more is waiting.
  bool Fill() {
    TakeHostLog();
    bool polled = false;
    int reads = 0;
    while (!Full()) {
      if (file_lines_.empty()) {
        // Once per step, and again while the file has more, up to a few
        // reads (a file of blank lines queues nothing).
        if ((polled && !file_more_) || reads == kReadsPerStep) break;
        ReadFile();
        polled = true;
        ++reads;
        continue;
      }
      QueueFileLine(file_lines_.front());
      file_lines_.pop_front();
    }
    return HostLogGrew() || !file_lines_.empty() || file_more_;
  }

  // The host log's new entries, as many as fit; the host trims its buffer
  // at the front, and entries trimmed before they were taken are named in
  // a `dropped` event where they would have been.
  void TakeHostLog() {
    if (Full() || !HostLogGrew()) return;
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
      const long long fresh = appended - seen_;
      from = n - std::min(n, fresh);
      if (fresh > n) {
        QueueDropped("dropped", fresh - n);
        seen_ += fresh - n;
      }
    }
    long long i = std::max(0LL, from);
    for (; i < n && !Full(); ++i) {
      py::handle entry = entries[static_cast<size_t>(i)];
      py::dict frame;
      frame["type"] = "log";
      frame["text"] = RedactedText(entry[py::str("text")]);
      frame["time"] = entry[py::str("time")];
      Queue(frame);
      if (seen_ >= 0 && appended >= 0) ++seen_;
    }
    idx_ = i >= n ? n : i;
  }

  // One bounded read of the file (without the GIL). A jump over what the
  // stream fell behind by is named in a `dropped` event between the lines
  // before and after it.
  void ReadFile() {
    std::vector<std::string> lines;
    unsigned long long skipped = 0;
    file_more_ = glue::WithoutGil([&] {
      const bool waiting = follower_.Poll(&lines);
      for (std::string& line : lines) line = console::RedactLogLine(line);
      skipped = follower_.TakeSkipped();
      return waiting;
    });
    for (std::string& line : lines) file_lines_.push_back({std::move(line), 0});
    if (skipped > 0) file_lines_.push_back({std::string(), skipped});
  }

  void QueueFileLine(const FileLine& line) {
    if (line.skipped > 0) {
      QueueDropped("dropped_bytes", line.skipped);
      return;
    }
    py::object text = py::str(line.text).attr("strip")();
    if (!glue::Truthy(text)) return;
    py::object utc = datetime_.attr("timezone").attr("utc");
    py::dict frame;
    frame["type"] = "log";
    frame["text"] = text;
    frame["time"] = datetime_.attr("datetime").attr("now")(utc).attr("isoformat")();
    Queue(frame);
  }

  void Queue(const py::dict& frame) {
    pending_.push_back("data: " + dumps_(frame).cast<std::string>() + "\n\n");
    pending_bytes_ += pending_.back().size();
  }

  void QueueDropped(const char* what, unsigned long long n) {
    pending_.push_back("event: dropped\ndata: {\"" + std::string(what) +
                       "\": " + std::to_string(n) + "}\n\n");
    pending_bytes_ += pending_.back().size();
  }

  std::string TakeChunk() {
    std::string chunk = std::move(pending_.front());
    pending_.pop_front();
    while (!pending_.empty() && chunk.size() + pending_.front().size() <= kStepBytes) {
      chunk += pending_.front();
      pending_.pop_front();
    }
    pending_bytes_ -= chunk.size();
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
  // Frames ready to send, and their bytes: a step reads more only while
  // these are fewer than one step sends.
  std::deque<std::string> pending_;
  size_t pending_bytes_ = 0;
  // Lines of the last read of the file not yet made frames (one read, at
  // most kStepBytes of the file), and where the follower jumped, the bytes
  // it left out.
  std::deque<FileLine> file_lines_;
  bool file_more_ = false;
};
}  // namespace

py::object ServerLogs(py::handle module) {
  // An empty body of any JSON type ([] or "" as well as {}) asks for the
  // default; any other body must be an object.
  glue::RequestReader reader = glue::RequestReader::BodyOrEmptyWhenFalse(module);
  const long long count = ReadCount(reader);
  if (!reader.ok()) return reader.Reject(module);

  const std::string path = JoinHostPath(module.attr("CONFIG_DIR"), "server.log");
  console::TailLimits limits;
  limits.window = limits.page = LogBudget();
  limits.max_line = console::LogLineSplitter::kDefaultMaxLine;
  Result<console::LogTail> tail =
      glue::WithoutGil([&] { return console::ReadLogTail(path, count, limits); });
  py::dict reply;
  if (tail.ok()) {
    py::list lines;
    for (const std::string& line : tail->lines) lines.append(py::str(line));
    reply["lines"] = lines;
    reply["source"] = "file";
    reply["total"] = tail->total;
    // Only a log past its budget, or a page too small for the lines asked
    // for, adds these: what was left out, the oldest.
    if (tail->dropped_bytes > 0) reply["dropped_bytes"] = tail->dropped_bytes;
    if (tail->dropped > 0) reply["dropped"] = tail->dropped;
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
  steps.probe = py::str(kKeepAlive);
  return glue::EventStream(module, kStreamLoop, steps);
}

void DefineLogStream(py::module_& module) { glue::DefineStreamLoop(module, kStreamLoop); }

}  // namespace quillon::console_bind

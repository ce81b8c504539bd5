#include "core/notebook/kernel_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

#include "core/base/decode.h"
#include "core/notebook/repl_output.h"
#include "core/proc/child_groups.h"
#include "core/proc/spawn.h"

namespace quillon::notebook {
namespace {

constexpr int kNoCode = INT_MIN;
constexpr Millis kWaitStep{50};
constexpr Millis kRoomCheck{10};
constexpr Millis kReadyPoll{20};
constexpr size_t kPushBatch = 512;
constexpr size_t kPushBatchBytes = size_t{256} << 10;
constexpr long kPage = 4096;
constexpr Millis kEarlyErrorWait{500};
constexpr size_t kEarlyErrorMax = 1 << 20;

std::string ErrnoText(int error) {
  return "[Errno " + std::to_string(error) + "] " + strerror(error);
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Reads a kernel's two output pipes and its end channel until all three
// end, putting each line (a long one in pieces) and each cell's end into
// the queue. While the queue has no room nothing is read, so the kernel
// waits in its own write; once the queue is closed the rest is read and
// dropped.
class KernelReader {
 public:
  KernelReader(int out_fd, int err_fd, int end_fd, std::shared_ptr<OutputQueue> queue)
      : out_{out_fd, Stream::kStdout, LineSplitter()},
        err_{err_fd, Stream::kStderr, LineSplitter()},
        end_fd_(end_fd),
        queue_(std::move(queue)) {
    batch_.reserve(kPushBatch);
  }
  // The pipe ends are its own, whether or not its thread ever ran.
  ~KernelReader() {
    CloseFd(&out_.fd);
    CloseFd(&err_.fd);
    CloseFd(&end_fd_);
  }
  KernelReader(const KernelReader&) = delete;
  KernelReader& operator=(const KernelReader&) = delete;

  void Run(std::array<std::string, 3>& first) noexcept {
    try {
      // Before the first end: a cell's end read with the ready marker
      // drains the output pipes into it.
      buf_.resize(65536);
      Feed(out_, first[0]);
      Feed(err_, first[1]);
      EndChannel(first[2]);
      Flush();
      Loop();
    } catch (...) {
      // Out of memory: the kernel is read no further; the cell learns of
      // it by its time-out or the kernel's end.
    }
    for (Source* s : {&out_, &err_}) {
      if (s->fd >= 0) {
        CloseFd(&s->fd);
        queue_->ReaderDone(s->stream);
      }
    }
    CloseFd(&end_fd_);
  }

 private:
  struct Source {
    int fd;
    Stream stream;
    LineSplitter splitter;
  };

  LineSplitter::Sink SinkFor(Stream stream) {
    return [this, stream](std::string text, bool more) {
      if (!keep_) return;  // closed: read on to the end, keep nothing
      batch_bytes_ += text.size();
      batch_.emplace_back(stream, std::move(text), more ? Piece::kMore : Piece::kLine);
      // Lines go to the queue in small batches: while the queue is full
      // only one batch waits outside it, whatever one read held.
      if (batch_.size() >= kPushBatch || batch_bytes_ >= kPushBatchBytes) Flush();
    };
  }

  void Flush() {
    if (keep_ && !batch_.empty()) keep_ = queue_->PushAll(&batch_);
    batch_.clear();
    batch_bytes_ = 0;
  }

  void Feed(Source& s, std::string_view bytes) { s.splitter.Feed(bytes, SinkFor(s.stream)); }

  // The end of one output stream.
  void Ended(Source& s) {
    s.splitter.Finish(SinkFor(s.stream));
    Flush();
    close(s.fd);
    s.fd = -1;
    queue_->ReaderDone(s.stream);
  }

  // One read of up to `most` bytes; false when the stream ended.
  bool ReadSome(Source& s, size_t most) {
    for (;;) {
      const ssize_t n = read(s.fd, buf_.data(), std::min(most, buf_.size()));
      if (n > 0) {
        Feed(s, std::string_view(buf_.data(), static_cast<size_t>(n)));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      Ended(s);
      return false;
    }
  }

  // Lines of the end channel: each is the sentinel of a cell that ended.
  // Anything else (a cell that wrote there itself) means nothing.
  void EndChannel(std::string_view bytes) {
    for (char c : bytes) {
      if (c != '\n') {
        if (end_line_.size() <= kSentinelSize) end_line_.push_back(c);
        continue;
      }
      if (IsSentinel(end_line_)) CellEnded(end_line_);
      end_line_.clear();
    }
  }

  // The cell wrote all its output before its end: what the output pipes
  // hold now is passed on first, and each one's unfinished line ended.
  void CellEnded(const std::string& sentinel) {
    queue_->EndComing();
    for (Source* s : {&out_, &err_}) {
      int unread = 0;
      if (s->fd >= 0 && ioctl(s->fd, FIONREAD, &unread) == 0) {
        size_t left = static_cast<size_t>(std::max(unread, 0));
        while (left > 0 && s->fd >= 0) {
          const ssize_t n = read(s->fd, buf_.data(), std::min(left, buf_.size()));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            if (n == 0 || errno != EAGAIN) Ended(*s);
            break;
          }
          Feed(*s, std::string_view(buf_.data(), static_cast<size_t>(n)));
          left -= static_cast<size_t>(n);
        }
      }
      s->splitter.EndLine(SinkFor(s->stream));
    }
    batch_.emplace_back(Stream::kStderr, sentinel, Piece::kCellEnd);
    Flush();
  }

  void Loop() {
    for (;;) {
      // The end channel first: output read before an end is taken as the
      // cell's, so what came after the end (from programs or threads the
      // cell left running) is read in as little as possible.
      pollfd p[3];
      Source* source[3] = {nullptr, nullptr, nullptr};
      nfds_t count = 0;
      if (end_fd_ >= 0) p[count++] = {end_fd_, POLLIN, 0};
      for (Source* s : {&out_, &err_}) {
        if (s->fd < 0) continue;
        source[count] = s;
        p[count++] = {s->fd, POLLIN, 0};
      }
      if (count == 0) return;
      if (poll(p, count, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (p[i].revents == 0) continue;
        if (source[i] != nullptr) {
          if (source[i]->fd >= 0) ReadSome(*source[i], buf_.size());
          continue;
        }
        // A buffer of its own: the ends read here are handled while the
        // output pipes are drained into buf_.
        char ends[4096];
        const ssize_t n = read(end_fd_, ends, sizeof ends);
        if (n > 0) {
          EndChannel(std::string_view(ends, static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          close(end_fd_);
          end_fd_ = -1;
        }
      }
      Flush();
    }
  }

  Source out_;
  Source err_;
  int end_fd_;
  std::shared_ptr<OutputQueue> queue_;
  std::string end_line_;
  std::vector<OutputItem> batch_;
  size_t batch_bytes_ = 0;
  bool keep_ = true;
  std::vector<char> buf_;
};

// Looks for the ready marker at the end of a line of one stream; the lines
// before it are dropped, what follows it is kept for the reader.
struct ReadyScan {
  explicit ReadyScan(std::string marker_text) : marker(std::move(marker_text)) {
    seen = marker.empty();
  }
  // True once the marker line has come.
  bool Feed(std::string_view chunk) {
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      const std::string_view line(pending.data() + start, nl - start);
      start = nl + 1;
      if (line.size() >= marker.size() && line.substr(line.size() - marker.size()) == marker) {
        seen = true;
        head = std::string(line.substr(0, line.size() - marker.size()));
        rest = pending.substr(start);
        pending.clear();
        return true;
      }
    }
    pending.erase(0, start);
    // A start-up line without an end: only its tail can hold the marker.
    if (pending.size() > kEarlyErrorMax) pending.erase(0, pending.size() - marker.size());
    return false;
  }
  std::string marker;
  std::string pending;
  std::string rest;
  std::string head;  // what stood before the marker on its line
  bool seen = false;
};

class PosixKernel : public KernelProcess {
 public:
  PosixKernel(pid_t pid, int in_fd, int out_fd, int err_fd, int end_fd, int end_fd_in_kernel)
      : pid_(pid), in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd), end_fd_(end_fd) {
    end_channel_.fd = end_fd_in_kernel;
    struct stat st;
    if (fstat(end_fd_, &st) == 0) end_channel_.inode = static_cast<uint64_t>(st.st_ino);
  }

  ~PosixKernel() override {
    if (code_.load() == kNoCode && !Poll()) {
      // Released while running: end it rather than leave an orphan.
      std::lock_guard<std::mutex> lock(mu_);
      if (code_.load() == kNoCode) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        Reap();
      }
    }
    CloseFd(&in_fd_);
    CloseFd(&out_fd_);
    CloseFd(&err_fd_);
    CloseFd(&end_fd_);
  }

  int pid() const override { return pid_; }

  std::optional<int> Poll() override {
    int code = code_.load();
    if (code != kNoCode) return code;
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;  // being shut down right now
    code = code_.load();
    if (code != kNoCode) return code;
    int status = 0;
    const proc::ReapState state = proc::TryReap(pid_, &status);
    if (state == proc::ReapState::kRunning) return std::nullopt;
    code = state == proc::ReapState::kReaped ? proc::StatusToCode(status) : -1;
    code_.store(code);
    return code;
  }

  Status Interrupt() override {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || code_.load() != kNoCode) return Status::OK();
    if (kill(pid_, SIGINT) != 0 && errno != ESRCH) return Status::IoError(ErrnoText(errno), errno);
    return Status::OK();
  }

  void Shutdown(const Clock& clock, Millis grace) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (code_.load() != kNoCode) return;
    if (kill(-pid_, SIGTERM) != 0) kill(pid_, SIGTERM);
    // A stopped kernel only acts on TERM once it runs again.
    if (kill(-pid_, SIGCONT) != 0) kill(pid_, SIGCONT);
    const auto deadline = clock.SteadyNow() + grace;
    while (!Exited() && clock.SteadyNow() < deadline) clock.SleepFor(kWaitStep);
    // While the unreaped kernel holds its pid, its group id cannot be reused.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    Reap();
  }

  Status Write(std::string_view text, Millis timeout, bool whole_or_nothing,
               size_t* written) override {
    *written = 0;
    if (in_fd_ < 0) return Status::IoError("kernel input is closed", EBADF);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A kernel gone away must give an error here, not a SIGPIPE for the server.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    Status result;
    size_t done = 0;
    while (whole_or_nothing && InputRoom() < text.size()) {
      if (Poll()) {
        result = Status::IoError("kernel has exited", EPIPE);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        result = Status::Timeout("kernel did not read its input in time");
        break;
      }
      std::this_thread::sleep_for(kRoomCheck);
    }
    while (result.ok() && done < text.size()) {
      const ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (Poll()) {
          result = Status::IoError("kernel has exited", EPIPE);
          break;
        }
        const int left = proc::MillisUntil(deadline);
        if (left == 0) {
          result = Status::Timeout("kernel did not read its input in time");
          break;
        }
        pollfd p{in_fd_, POLLOUT, 0};
        poll(&p, 1, std::min(left, 100));
        continue;
      }
      const int error = n < 0 ? errno : EIO;
      result = Status::IoError(ErrnoText(error), error);
      break;
    }
    if (!result.ok() && result.error_number() == EPIPE) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    *written = done;
    return result;
  }

  void StartReaders(std::shared_ptr<OutputQueue> queue) override {
    auto reader =
        std::make_shared<KernelReader>(std::exchange(out_fd_, -1), std::exchange(err_fd_, -1),
                                       std::exchange(end_fd_, -1), std::move(queue));
    // The thread owns its copy: the kernel object may be gone before the
    // thread first runs.
    std::thread([reader, first = std::exchange(after_ready_, {})]() mutable {
      reader->Run(first);
    }).detach();
  }

  std::optional<size_t> UnreadInput() override {
    int queued = 0;
    if (!input_tracked_ || in_fd_ < 0 || ioctl(in_fd_, FIONREAD, &queued) != 0) return std::nullopt;
    return static_cast<size_t>(std::max(queued, 0));
  }

  EndChannel end_channel() const override { return end_channel_; }

  // The start handshake (see KernelLaunch). OK once the kernel answered on
  // both streams; otherwise the failure to report, with the kernel ended.
  Status AwaitReady(const KernelLaunch& launch, const std::string& method, const Clock& clock,
                    const LogSink& log) {
    const auto deadline = std::chrono::steady_clock::now() + launch.ready_timeout;
    if (!launch.ready_input.empty()) {
      size_t taken = 0;
      // A kernel that died before reading it shows below as its end.
      (void)Write(launch.ready_input, launch.ready_timeout, true, &taken);
    }
    ReadyScan scans[3] = {ReadyScan(launch.ready_marker), ReadyScan(launch.ready_marker),
                          ReadyScan(launch.ready_marker)};
    const int fds[3] = {out_fd_, err_fd_, end_fd_};
    const auto all_seen = [&] { return scans[0].seen && scans[1].seen && scans[2].seen; };
    std::string err_bytes;  // what it wrote on stderr, for the report of a failure
    bool ended = false;
    while (!all_seen()) {
      if (Poll()) {
        ended = true;
        break;
      }
      const int left = proc::MillisUntil(deadline);
      if (left == 0) break;
      pollfd p[3];
      int count = 0;
      int which[3];
      for (int i = 0; i < 3; ++i) {
        if (scans[i].seen) continue;  // the rest of that stream is its reader's
        p[count] = {fds[i], POLLIN, 0};
        which[count++] = i;
      }
      const int ready =
          poll(p, static_cast<nfds_t>(count), std::min(left, static_cast<int>(kReadyPoll.count())));
      if (ready < 0 && errno != EINTR) break;
      for (int j = 0; j < count && ready > 0; ++j) {
        if (p[j].revents == 0) continue;
        const int i = which[j];
        char buf[65536];
        const ssize_t n = read(fds[i], buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          ended = true;  // its output ended before it was ready
          continue;
        }
        const std::string_view chunk(buf, static_cast<size_t>(n));
        if (i == 1 && err_bytes.size() < kEarlyErrorMax)
          err_bytes.append(chunk.substr(0, kEarlyErrorMax - err_bytes.size()));
        if (scans[i].Feed(chunk)) after_ready_[i] = std::move(scans[i].rest);
      }
      if (ended) break;
    }
    if (all_seen()) {
      input_tracked_ = !launch.ready_marker.empty() && scans[2].head == "u";
      return Status::OK();
    }
    if (ended) {
      // It is on its way out: give it a moment to go, then report it.
      const auto gone_by = std::chrono::steady_clock::now() + kEarlyErrorWait;
      while (!Poll() && std::chrono::steady_clock::now() < gone_by)
        std::this_thread::sleep_for(kWaitStep / 10);
    }
    if (const std::optional<int> code = Poll()) {
      const std::string err_msg =
          DecodeUtf8Lossy(err_bytes) + EarlyErrorOutput(kEarlyErrorMax - err_bytes.size());
      const std::string head = "(exit=" + std::to_string(*code) + ", method=" + method + "): ";
      log("[notebook] child died early " + head + err_msg);
      return Status::Error("Kernel process exited immediately (code=" + std::to_string(*code) +
                           ", method=" + method + "): " + err_msg);
    }
    Shutdown(clock, kEarlyErrorWait);
    const std::string err_msg = DecodeUtf8Lossy(err_bytes);
    log("[notebook] kernel did not become ready (method=" + method + "): " + err_msg);
    return Status::Error("Kernel process did not become ready in time (method=" + method +
                         "): " + err_msg);
  }

  // What the child wrote on stderr, read for at most about half a second
  // and `most` bytes: a grandchild may hold the pipe open for ever.
  std::string EarlyErrorOutput(size_t most = kEarlyErrorMax) {
    std::string bytes;
    if (err_fd_ < 0 || most == 0) return bytes;
    fcntl(err_fd_, F_SETFL, fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + kEarlyErrorWait;
    char buf[4096];
    while (bytes.size() < most) {
      const auto left =
          std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      pollfd p{err_fd_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    if (bytes.size() > most) bytes.resize(most);
    return DecodeUtf8Lossy(bytes);
  }

 private:
  // Bytes the input pipe can take now without a partial write, 0 when that
  // cannot be told. Pages partly read still hold their slot: one page of
  // slack covers that.
  size_t InputRoom() const {
    const int capacity = fcntl(in_fd_, F_GETPIPE_SZ);
    int queued = 0;
    if (capacity <= 0 || ioctl(in_fd_, FIONREAD, &queued) != 0) return 0;
    const long room = static_cast<long>(capacity) - queued - kPage;
    return room > 0 ? static_cast<size_t>(room) : 0;
  }

  // True once the kernel has exited, without collecting its status.
  bool Exited() {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno != EINTR;
    }
    return info.si_pid != 0;
  }

  void Reap() {
    int status = 0;
    code_.store(proc::WaitReap(pid_, &status) ? proc::StatusToCode(status) : -1);
  }

  const pid_t pid_;
  std::mutex mu_;  // held while the status is collected or the kernel ended
  std::atomic<int> code_{kNoCode};
  int in_fd_;
  int out_fd_;
  int err_fd_;
  int end_fd_;
  EndChannel end_channel_;
  bool input_tracked_ = false;              // the kernel reads its input a byte at a time
  std::array<std::string, 3> after_ready_;  // read past the ready marker, for the reader
};

// The child's report texts, made before fork: the child may only use
// async-signal-safe calls.
struct ChildReports {
  std::vector<std::string> errno_texts;  // "[Errno N] text" by errno
  ChildReports() {
    for (int e = 0; e < 134; ++e) errno_texts.push_back(ErrnoText(e));
  }
};

void ChildWrite(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(2, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

[[noreturn]] void ChildFail(const ChildReports& reports, int error, const std::string* path) {
  static const char kHead[] = "[child] execv failed: ";
  ChildWrite(kHead, sizeof kHead - 1);
  if (error >= 0 && static_cast<size_t>(error) < reports.errno_texts.size()) {
    const std::string& text = reports.errno_texts[static_cast<size_t>(error)];
    ChildWrite(text.data(), text.size());
  } else {
    ChildWrite("[Errno ?]", 9);
  }
  if (path != nullptr) {
    ChildWrite(": '", 3);
    ChildWrite(path->data(), path->size());
    ChildWrite("'", 1);
  }
  ChildWrite("\n", 1);
  _exit(127);
}

}  // namespace

int KernelEndFd() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  const rlim_t most = std::min<rlim_t>(limit.rlim_cur, 1024);
  return most > 4 ? static_cast<int>(most - 1) : 3;
}

Result<std::shared_ptr<KernelProcess>> PosixSpawner::Spawn(const KernelLaunch& launch,
                                                           const LogSink& log) {
  using proc::HasNul;
  if (launch.argv.empty() || HasNul(launch.program) || HasNul(launch.cwd) ||
      std::any_of(launch.argv.begin(), launch.argv.end(), HasNul) ||
      std::any_of(launch.env.begin(), launch.env.end(), HasNul)) {
    return Status::Error("Cannot start kernel process: NUL byte in its command or folder");
  }
  proc::Pipe in, out, err, end;
  for (proc::Pipe* p : {&in, &out, &err, &end}) {
    if (!p->Open()) return Status::IoError(ErrnoText(errno), errno);
  }
  std::vector<char*> argv = proc::CStrings(launch.argv);
  std::vector<char*> envp = proc::CStrings(launch.env);
  pid_t pid = -1;
  std::string method;

  if (!force_fork) {
    proc::SpawnRequest request;
    request.program = launch.program;
    request.argv = &launch.argv;
    request.env = &launch.env;
    request.cwd = launch.cwd;
    request.stdin_fd = in.read_end.get();
    request.stdout_fd = out.write_end.get();
    request.stderr_fd = err.write_end.get();
    request.fd3 = end.write_end.get();
    const proc::SpawnResult spawned = proc::Spawn(request);
    // A failed preparation step is reported as an invalid spawn.
    const int rc = spawned.setup_failed ? EINVAL : spawned.error;
    if (rc == 0) {
      pid = spawned.pid;
      method = "posix_spawn";
      log("[notebook] started via posix_spawn, pid=" + std::to_string(pid));
    } else {
      pid = -1;
      log("[notebook] posix_spawn failed: " + ErrnoText(rc) + ": '" + launch.program + "'");
    }
  }

  if (pid <= 0) {
    static const ChildReports reports;
    pid = fork();
    if (pid < 0) {
      const int e = errno;
      log("[notebook] fork+execv failed: " + ErrnoText(e));
      return Status::IoError("Cannot start kernel process: " + ErrnoText(e), e);
    }
    if (pid == 0) {
      // The child of a multi-threaded server: async-signal-safe calls only.
      if (dup2(in.read_end.get(), 0) < 0 || dup2(out.write_end.get(), 1) < 0 ||
          dup2(err.write_end.get(), 2) < 0) {
        ChildFail(reports, errno, nullptr);
      }
      // The end channel: a pipe end that is already 3 only loses its
      // close-on-exec flag (dup2 onto itself would keep it).
      if ((end.write_end.get() == 3 ? fcntl(3, F_SETFD, 0) : dup2(end.write_end.get(), 3)) < 0)
        ChildFail(reports, errno, nullptr);
      syscall(SYS_close_range, 4U, ~0U, 0U);
      if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0)
        ChildFail(reports, errno, &launch.cwd);
      setsid();
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
      execve(launch.program.c_str(), argv.data(), envp.data());
      ChildFail(reports, errno, nullptr);
    }
    if (!proc::ChildGroups::Process().Add(pid)) {
      // The server is ending: a kernel started now would outlive it.
      kill(pid, SIGKILL);
      int status = 0;
      proc::WaitReap(pid, &status);
      return Status::Error("Cannot start kernel process: the server is shutting down");
    }
    method = "fork+execv";
    log("[notebook] started via fork+execv, pid=" + std::to_string(pid));
  }

  in.read_end.Reset();
  out.write_end.Reset();
  err.write_end.Reset();
  end.write_end.Reset();
  for (const int fd :
       {in.write_end.get(), out.read_end.get(), err.read_end.get(), end.read_end.get()})
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto kernel =
      std::make_shared<PosixKernel>(pid, in.write_end.Release(), out.read_end.Release(),
                                    err.read_end.Release(), end.read_end.Release(), launch.end_fd);

  if (Status ready = kernel->AwaitReady(launch, method, clock_, log); !ready.ok()) return ready;
  return std::shared_ptr<KernelProcess>(std::move(kernel));
}

}  // namespace quillon::notebook

#include "core/notebook/kernel_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

#include "core/base/decode.h"
#include "core/notebook/repl_output.h"

namespace quillon::notebook {
namespace {

constexpr int kNoCode = INT_MIN;
constexpr Millis kWaitStep{50};
constexpr Millis kEarlyErrorWait{500};
constexpr size_t kEarlyErrorMax = 1 << 20;

std::string ErrnoText(int error) { return "[Errno " + std::to_string(error) + "] " + strerror(error); }

int StatusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Reads one output pipe to its end, a line at a time, into the queue.
void ReadStream(int fd, Stream stream, std::shared_ptr<OutputQueue> queue) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.Feed(std::string_view(buf, static_cast<size_t>(n)), &lines);
    for (std::string& line : lines) queue->Push({stream, std::move(line)});
    lines.clear();
  }
  splitter.Finish(&lines);
  for (std::string& line : lines) queue->Push({stream, std::move(line)});
  close(fd);
  queue->ReaderDone();
}

class PosixKernel : public KernelProcess {
 public:
  PosixKernel(pid_t pid, int in_fd, int out_fd, int err_fd)
      : pid_(pid), in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd) {}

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
    pid_t r;
    do {
      r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    code = r == pid_ ? StatusToCode(status) : -1;
    code_.store(code);
    return code;
  }

  Status Interrupt() override {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || code_.load() != kNoCode) return Status::OK();
    if (kill(pid_, SIGINT) != 0 && errno != ESRCH) return Status::IoError(ErrnoText(errno), errno);
    return Status::OK();
  }

  void Shutdown(Clock& clock, Millis grace) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (code_.load() != kNoCode) return;
    if (kill(-pid_, SIGTERM) != 0) kill(pid_, SIGTERM);
    const auto deadline = clock.Now() + grace;
    while (!Exited() && clock.Now() < deadline) clock.SleepFor(kWaitStep);
    // While the unreaped kernel holds its pid, its group id cannot be reused.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    Reap();
  }

  Status Write(std::string_view text) override {
    if (in_fd_ < 0) return Status::IoError("kernel input is closed", EBADF);
    // A kernel gone away must give an error here, not a SIGPIPE for the server.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    Status result;
    size_t done = 0;
    while (done < text.size()) {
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
        pollfd p{in_fd_, POLLOUT, 0};
        poll(&p, 1, 100);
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
    return result;
  }

  void StartReaders(std::shared_ptr<OutputQueue> queue) override {
    const int out_fd = std::exchange(out_fd_, -1);
    const int err_fd = std::exchange(err_fd_, -1);
    std::thread(ReadStream, out_fd, Stream::kStdout, queue).detach();
    std::thread(ReadStream, err_fd, Stream::kStderr, queue).detach();
  }

  // What the child wrote on stderr, read for at most about half a second
  // and a bounded size: a grandchild may hold the pipe open for ever.
  std::string EarlyErrorOutput(Clock& clock) {
    std::string bytes;
    if (err_fd_ < 0) return bytes;
    fcntl(err_fd_, F_SETFL, fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + kEarlyErrorWait;
    char buf[4096];
    while (bytes.size() < kEarlyErrorMax) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      pollfd p{err_fd_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    if (bytes.size() > kEarlyErrorMax) bytes.resize(kEarlyErrorMax);
    return DecodeUtf8Lossy(bytes);
  }

 private:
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
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    code_.store(r == pid_ ? StatusToCode(status) : -1);
  }

  const pid_t pid_;
  std::mutex mu_;  // held while the status is collected or the kernel ended
  std::atomic<int> code_{kNoCode};
  int in_fd_;
  int out_fd_;
  int err_fd_;
};

std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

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

std::chrono::steady_clock::time_point SystemClock::Now() { return std::chrono::steady_clock::now(); }

void SystemClock::SleepFor(Millis duration) { std::this_thread::sleep_for(duration); }

Result<std::shared_ptr<KernelProcess>> PosixSpawner::Spawn(const KernelLaunch& launch, const LogSink& log) {
  if (launch.argv.empty() || HasNul(launch.program) || HasNul(launch.cwd) ||
      std::any_of(launch.argv.begin(), launch.argv.end(), HasNul) ||
      std::any_of(launch.env.begin(), launch.env.end(), HasNul)) {
    return Status::InvalidArgument("Cannot start kernel process: NUL byte in its command or folder");
  }
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return Status::IoError(ErrnoText(errno), errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    close(in[0]);
    close(in[1]);
    return Status::IoError(ErrnoText(e), e);
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return Status::IoError(ErrnoText(e), e);
  }
  std::vector<char*> argv = CStrings(launch.argv);
  std::vector<char*> envp = CStrings(launch.env);
  pid_t pid = -1;
  std::string method;

  if (!force_fork) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    bool good = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                    POSIX_SPAWN_SETSID) == 0 &&
                posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
                posix_spawn_file_actions_adddup2(&actions, in[0], 0) == 0 &&
                posix_spawn_file_actions_adddup2(&actions, out[1], 1) == 0 &&
                posix_spawn_file_actions_adddup2(&actions, err[1], 2) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    good = good && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#endif
    if (good && !launch.cwd.empty()) {
      good = posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str()) == 0;
    }
    const int rc = good ? posix_spawn(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data())
                        : EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == 0) {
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
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      return Status::IoError("Cannot start kernel process: " + ErrnoText(e), e);
    }
    if (pid == 0) {
      // The child of a multi-threaded server: async-signal-safe calls only.
      if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) ChildFail(reports, errno, nullptr);
      syscall(SYS_close_range, 3U, ~0U, 0U);
      if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) ChildFail(reports, errno, &launch.cwd);
      setsid();
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
      execve(launch.program.c_str(), argv.data(), envp.data());
      ChildFail(reports, errno, nullptr);
    }
    method = "fork+execv";
    log("[notebook] started via fork+execv, pid=" + std::to_string(pid));
  }

  close(in[0]);
  close(out[1]);
  close(err[1]);
  fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
  auto kernel = std::make_shared<PosixKernel>(pid, in[1], out[0], err[0]);

  clock_.SleepFor(launch.start_check);
  if (const std::optional<int> code = kernel->Poll()) {
    const std::string err_msg = kernel->EarlyErrorOutput(clock_);
    const std::string head = "(exit=" + std::to_string(*code) + ", method=" + method + "): ";
    log("[notebook] child died early " + head + err_msg);
    return Status::Error("Kernel process exited immediately (code=" + std::to_string(*code) +
                         ", method=" + method + "): " + err_msg);
  }
  return std::shared_ptr<KernelProcess>(std::move(kernel));
}

}  // namespace quillon::notebook

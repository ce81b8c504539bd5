// A long-lived kernel child process: its start, its handle, its output
// readers.
//
// Safety contract: the kernel runs from an argument vector (the interpreter
// path, no PATH search, no shell) in its own session and process group, in
// the given folder, with default signal dispositions and only its four
// pipes open; the spawn is posix_spawn, with fork+execve (async-signal-safe
// steps only) as the fallback. The exit status is collected exactly once,
// under a lock, and no signal is sent once it has been (the pid may belong
// to someone else by then). Ending a kernel signals its whole group, TERM
// then KILL, and always reaps it. The reader thread owns the pipe ends it
// reads and closes each at the end of its stream; the input end is closed
// once the kernel is ended or its handle released. The start handshake and
// the report of a kernel that died at once read with a time and size
// bound. Besides its three standard pipes the kernel gets a fourth, on its
// descriptor 3, that carries nothing but the end of each cell: output never
// reaches it, and the reader, told of a cell's end there, passes on
// everything the output pipes hold at that moment before the end itself.
#ifndef QUILLON_CORE_NOTEBOOK_KERNEL_PROCESS_H_
#define QUILLON_CORE_NOTEBOOK_KERNEL_PROCESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/status.h"
#include "core/notebook/output_queue.h"
#include "core/notebook/repl_output.h"

namespace quillon::notebook {

using Millis = std::chrono::milliseconds;

// Diagnostic lines ("[notebook] ...") for the server's standard output.
using LogSink = std::function<void(std::string)>;

class KernelProcess {
 public:
  virtual ~KernelProcess() = default;
  virtual int pid() const = 0;
  // The exit code once the kernel has ended (minus the signal that ended
  // it; -1 when its status could not be collected), else nothing. Never
  // blocks.
  virtual std::optional<int> Poll() = 0;
  // SIGINT to the kernel alone; a kernel that is gone is no error.
  virtual Status Interrupt() = 0;
  // Ends the kernel and whatever it left in its group: TERM, up to `grace`
  // for it to exit, then KILL; reaps it and closes its input.
  virtual void Shutdown(const Clock& clock, Millis grace) = 0;
  // Writes the whole of `text` to the kernel's input within `timeout`:
  // kTimeout once it passes, kIoError when the kernel has exited or its
  // input is closed. With `whole_or_nothing` nothing is written until the
  // input pipe has room for all of it (a kernel still busy with earlier
  // input may not read for long). *written gets how much went in.
  virtual Status Write(std::string_view text, Millis timeout, bool whole_or_nothing,
                       size_t* written) = 0;
  // Starts the reader of the kernel's output and end channel: it puts
  // every line (or piece of a long line) and every cell end into `queue`
  // and calls its ReaderDone() at the end of each output stream.
  virtual void StartReaders(std::shared_ptr<OutputQueue> queue) = 0;
  // How many bytes written to the kernel's input it has not read yet;
  // nothing when that cannot be told. The kernel reads its input a byte at
  // a time, so 0 means it has taken every statement written to it.
  virtual std::optional<size_t> UnreadInput() = 0;
  // Where a cell's end is marked in the kernel: the descriptor the set-up
  // moved the end channel to and the inode number of its pipe.
  struct EndChannel {
    int fd = 3;
    uint64_t inode = 0;
  };
  virtual EndChannel end_channel() const = 0;
};

// The descriptor number the kernel's set-up moves its end channel to: the
// highest that every kernel may have (below its descriptor limit, which it
// inherits from us), at most 1023.
int KernelEndFd();

struct KernelLaunch {
  std::string program;            // the interpreter, used as a path
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;   // the complete environment
  std::string cwd;                // the kernel's folder; "" keeps ours
  // The start handshake: `ready_input` is written to the new kernel, which
  // answers with a line ending in `ready_marker` on stdout, on stderr and
  // on its end channel once its loop runs; what it wrote before on each
  // stream is dropped. Its end of output before that is an early exit. The
  // end channel's line starts with "u" when the kernel reads its input a
  // byte at a time (see UnreadInput). No marker: the kernel counts as
  // started once spawned.
  std::string ready_input;
  std::string ready_marker;
  Millis ready_timeout{30000};
  // Where the set-up moves the end channel (see KernelEndFd).
  int end_fd = 3;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  virtual Result<std::shared_ptr<KernelProcess>> Spawn(const KernelLaunch& launch,
                                                       const LogSink& log) = 0;
};

class PosixSpawner : public Spawner {
 public:
  explicit PosixSpawner(const Clock& clock) : clock_(clock) {}
  Result<std::shared_ptr<KernelProcess>> Spawn(const KernelLaunch& launch,
                                               const LogSink& log) override;
  // Tests: skip posix_spawn so the fork path runs.
  bool force_fork = false;

 private:
  const Clock& clock_;
};

}  // namespace quillon::notebook

#endif  // QUILLON_CORE_NOTEBOOK_KERNEL_PROCESS_H_

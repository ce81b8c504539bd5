// The kernel registry and the flows on it: start, interrupt, restart,
// stop, status, running a cell with its output stream, and the sweep of
// kernels that ended.
//
// Safety contract: the registry lock is held for single map operations
// only, never while a kernel is started, signalled, waited for or written
// to. One kernel id's lifecycle (restart, stop) is serialized by a lock of
// its own, so two restarts cannot orphan a process and a stop cannot be
// undone by a restart. A removal that follows a kernel's death removes only
// the entry that died, never the entry of a restart that replaced it. One
// cell runs per kernel at a time: a second execute is refused as busy
// instead of stealing the first one's end. A cell is written into the
// kernel only once the earlier cell's end has been read (what that cell
// printed since its stream ended is dropped on the way), so a cell's
// frames hold only what it printed; ends of earlier cells are dropped from
// a cell's output. A cell whose end marker does not come
// although the kernel has read past the cell (the cell took the marker
// writer or its descriptor away) ends with an error within a bounded time:
// the writer is made anew, or the kernel is ended. A stream whose client
// has gone is noticed within a bounded time even while it sends nothing.
#ifndef QUILLON_CORE_NOTEBOOK_KERNEL_MANAGER_H_
#define QUILLON_CORE_NOTEBOOK_KERNEL_MANAGER_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/status.h"
#include "core/base/wake_pipe.h"
#include "core/notebook/kernel_process.h"
#include "core/notebook/output_queue.h"

namespace quillon::notebook {

// How many kernels may run at once (each is an interpreter process).
constexpr size_t kDefaultMaxKernels = 32;

struct KernelEntry {
  // Once nobody holds the entry its output is kept no more: the readers
  // drop the rest of the kernel's output instead of waiting for room.
  ~KernelEntry() {
    if (queue) queue->Close();
  }
  std::shared_ptr<KernelProcess> process;
  std::shared_ptr<OutputQueue> queue;
  std::atomic<bool> alive{true};
  std::atomic<bool> busy{false};  // a cell stream runs on it
  // The user restarted or stopped it: set before its process is ended, so
  // a cell waiting for it knows the kernel was replaced, not that it died.
  std::atomic<bool> replaced{false};
  std::string cwd;            // as the start request gave it
  std::string last_sentinel;  // the last end asked of it: a cell's or a probe's (under `busy`)
};

// Settings a cell stream reads when it is created.
struct CellSettings {
  double timeout_seconds = 120;
  std::string timeout_text = "120";  // the time-out as the message shows it
  long long max_output = 512 * 1024;
  // How long writing the cell into the kernel may take.
  Millis write_timeout{10000};
  // Time for a reader to pass on the last lines of its stream after the
  // kernel died.
  Millis death_grace{200};
  // How long a cell's end marker may take once the kernel has read past
  // the cell, before the writer is made anew; as long again for that one.
  Millis end_grace{1000};
  // Whether the client of the request that brings the cell has left; asked
  // while the cell waits for the earlier one, and once more as that one's
  // end is read (unset: never). Never asked of a cell that need not wait.
  std::function<bool()> client_left;
};

// The 409 texts of a cell dropped while it waited for the earlier one: its
// client left, or the user restarted or stopped the kernel.
constexpr std::string_view kClientLeftWhileWaiting =
    "The client left while this cell waited for the earlier one; nothing of it was run";
constexpr std::string_view kReplacedWhileWaiting =
    "Kernel was restarted or stopped while this cell waited; nothing of it was run";
// The 500 text of a cell that waited for an earlier cell which took the end
// descriptor away: the kernel is ended, the cell never written.
constexpr std::string_view kEarlierEndChannelLost =
    "Kernel stopped: an earlier cell closed or replaced the descriptor that marks the end of its "
    "cells; nothing of this cell was run";

// The error texts of a cell whose end marker did not come.
constexpr std::string_view kEndWriterRestored =
    "The end of this cell was not marked (the cell removed __notebook_mark__, or an interrupt came "
    "as it ended); the marker writer has been put back";
constexpr std::string_view kEndChannelLost =
    "Kernel stopped: the cell closed or replaced the descriptor that marks the end of its cells";

// The error frame's text of a cell whose output passed `max_output`
// characters (sent once, at the first line left out).
std::string OutputCutText(long long max_output);

class KernelManager;

// Turns one cell's output lines into event-stream frames (no I/O; the
// stream below feeds it). Each stream's lines are cleaned as wholes (a
// long line comes in pieces), and a line the cap lets through is sent
// whole.
class CellFrames {
 public:
  CellFrames(std::string sentinel, long long max_output)
      : sentinel_(std::move(sentinel)), max_output_(max_output) {}
  // A line of the cell: counted and capped.
  void Line(const OutputItem& item, std::string* out);
  // The kernel died: a line it left half judged is settled as it stands.
  void KernelDied(std::string* out);
  // A line still queued once the kernel died: sent as it is, capped.
  void AfterDeath(const OutputItem& item, std::string* out);
  // The end marker `sentinel` ends the cell too (asked for when the
  // cell's own did not come).
  void AlsoEndOn(std::string sentinel) { probe_ = std::move(sentinel); }
  // The cell's end has come.
  bool done() const { return done_; }
  // It came from the marker asked for, not from the cell's own.
  bool ended_by_probe() const { return by_probe_; }
  long long output_size() const { return output_size_; }

 private:
  void Handle(const OutputItem& item, std::string* out);
  void Send(Stream stream, std::string_view text, std::string* out);
  // The notice that output was cut, once.
  void Cut(std::string* out);
  std::string sentinel_;
  std::string probe_;
  long long max_output_;
  long long output_size_ = 0;
  bool done_ = false;
  bool by_probe_ = false;
  bool cut_ = false;  // the notice went out
  LineCleaner cleaners_[2];
  bool settled_ = false;                  // the kernel died: lines go out as they are
  bool raw_sending_[2] = {false, false};  // ... and the current one is sent
};

// What one pass over a cell's output stream came to.
struct CellStep {
  enum class Kind {
    kFrames,  // frames were added
    kEnded,   // the stream is over (its done frame went out before)
    kWait,    // nothing to send yet: pass again after `wait` at the most
  };
  Kind kind = Kind::kEnded;
  Millis wait{0};
};

// One running cell's output stream. Its passes never block: the caller
// waits between them, on wake_fd() for at most the wait a pass asks for,
// so the stream can be driven from a loop the caller owns (a request's
// thread the interpreter may end at exit).
class CellRun {
 public:
  // Everything the entry's queue holds belongs to the cell (or to what an
  // earlier cell left running).
  CellRun(KernelManager* manager, std::string id, std::shared_ptr<KernelEntry> entry,
          std::string sentinel, CellSettings settings, const Clock& clock);
  ~CellRun();
  CellRun(const CellRun&) = delete;
  CellRun& operator=(const CellRun&) = delete;

  // One pass: appends the next frames to *out, or says the stream ended
  // (or was closed) or how long to wait before the next pass.
  CellStep Pass(std::string* out);
  // Readable once the kernel's output changed after a pass (a line queued,
  // a reader at the end of its stream); -1 when no descriptor was left for
  // it, and only the wait's time ends a wait.
  int wake_fd() const { return wake_ ? wake_->fd() : -1; }
  // The client went away or the stream ended: the kernel takes cells again.
  void Close();

 private:
  void Finish(std::string* out);
  // Frames for the next slice of the queue; false when it was empty.
  bool TakeSlice(std::string* out, bool after_death);
  // After the kernel died: what is left in the queue, then the end.
  void Dying(std::string* out);
  // Nothing came in a pass: whether the cell's end was lost (see
  // CellSettings::end_grace), and what to do about it. Returns the longest
  // wait before it should look again.
  Millis WatchEnd();
  KernelManager* manager_;
  std::string id_;
  std::shared_ptr<KernelEntry> entry_;
  CellFrames frames_;
  CellSettings settings_;
  const Clock& clock_;
  std::shared_ptr<WakePipe> wake_;
  std::chrono::steady_clock::time_point start_;
  // Since when the kernel has read past the cell (or the probe) while its
  // end has not come.
  std::optional<std::chrono::steady_clock::time_point> read_past_since_;
  bool probed_ = false;    // the marker writer was made anew and asked again
  bool end_lost_ = false;  // the kernel was ended for it
  // When the kernel was seen dead: its reader gets death_grace of real
  // time (a thread draining pipes) to pass on its last lines.
  std::optional<std::chrono::steady_clock::time_point> died_at_;
  bool started_ = false;
  bool dying_ = false;
  bool ended_ = false;
  std::atomic<bool> closed_{false};
};

class KernelManager {
 public:
  KernelManager(Spawner& spawner, const Clock& clock) : spawner_(spawner), clock_(clock) {}

  // Starts a kernel under a new id, once it is ready. ResourceExhausted,
  // with nothing started, when max_kernels kernels run already.
  Result<std::string> Start(const std::string& cwd, const KernelLaunch& launch, const LogSink& log);
  // SIGINT to a live kernel. NotFound when unknown or marked dead.
  Status Interrupt(const std::string& id);
  // The folder a kernel was started for; NotFound when unknown.
  Result<std::string> CwdOf(const std::string& id);
  // Ends the kernel's process and starts a new one under the same id.
  Status Restart(const std::string& id, const KernelLaunch& launch, const LogSink& log);
  // Ends the kernel and forgets it. NotFound when unknown.
  Status Stop(const std::string& id);
  // Whether the kernel is alive (false when unknown).
  bool IsAlive(const std::string& id);
  // Hands the cell to the kernel and returns its stream. NotFound when
  // unknown or dead; Conflict when a cell runs, or when the kernel, busy
  // with an earlier cell, took nothing of this one in time, or when the
  // cell's client left or the kernel was restarted or stopped while it
  // waited (nothing of it run); Failed when it took only part in time (it
  // is then ended and marked dead), or when an earlier cell's end can no
  // longer be marked (the kernel is ended); IoError when it cannot take
  // input (marked dead). An earlier cell whose end was lost is settled
  // here, before this cell goes in, so its loss is not this cell's.
  // Interrupt of a kernel with no cell running or waiting (its last end
  // read) sends nothing: at its prompt the kernel would print a
  // KeyboardInterrupt line for the next cell to show.
  Result<std::shared_ptr<CellRun>> Execute(const std::string& id, const std::string& processed_code,
                                           const std::string& sentinel,
                                           const CellSettings& settings);
  // One sweep: forgets the kernels whose process has ended.
  void ReapDead();

  // Removes `entry` from the registry if it is still the one under `id`.
  void RemoveIfSame(const std::string& id, const std::shared_ptr<KernelEntry>& entry);
  std::shared_ptr<KernelEntry> Lookup(const std::string& id);
  std::vector<std::string> Ids();

  // How long stop and restart wait for a kernel to exit after TERM.
  std::atomic<Millis::rep> stop_grace_ms{5000};
  // How many kernels may run at once.
  std::atomic<size_t> max_kernels{kDefaultMaxKernels};
  // What a kernel started from now on may queue of its output.
  std::atomic<size_t> queue_bytes{kDefaultQueueBytes};
  // What all kernels' queues may hold together.
  OutputBudget& output_budget() { return *budget_; }
  // Makes kernel ids (8 lower-case hex digits); replaceable for tests.
  std::function<std::string()> new_id;

 private:
  std::shared_ptr<std::mutex> LifecycleLock(const std::string& id);
  Result<std::shared_ptr<KernelEntry>> Launch(const std::string& cwd, const KernelLaunch& launch,
                                              const LogSink& log);
  Spawner& spawner_;
  const Clock& clock_;
  std::shared_ptr<OutputBudget> budget_ = std::make_shared<OutputBudget>(kDefaultTotalBytes);
  std::mutex mu_;  // guards the two maps
  std::map<std::string, std::shared_ptr<KernelEntry>> kernels_;
  std::map<std::string, std::shared_ptr<std::mutex>> lifecycle_;
  size_t starting_ = 0;  // starts past the cap check, not yet registered
};

// 8 random lower-case hex digits.
std::string RandomHex8();

}  // namespace quillon::notebook

#endif  // QUILLON_CORE_NOTEBOOK_KERNEL_MANAGER_H_

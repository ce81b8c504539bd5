// The project walk: a top-down, depth-first listing of a folder tree in the
// order the system lists it, with pruning and two limits, and the parallel
// extraction that feeds its files to the symbol table in walk order.
// Risks: symbolic-link loops, unreadable folders, walks that never end,
// worker threads outliving their work, results committed out of order.
// Guarantees: links to folders are never entered, and a link to a file is
// handed over only when it leads inside the walked tree (a dangling one
// included, as far as its target resolves) or nowhere (a loop of links,
// which the system cannot resolve either); an unreadable folder is
// skipped with everything below it; the limits are tested before every
// folder and every file name; at most `window` files are being parsed or
// waiting for a thread, so a limit stops new work promptly, and a slow file
// holds up only its own thread (the results behind it wait, up to a bound);
// results are committed on the caller's thread in the order files were
// handed over, a result the work marks skipped is passed on like any other
// (the committer leaves it out); once 4 MiB of finished files wait for an
// earlier one, threads take the earliest file; workers are always joined.
#ifndef QUILLON_CORE_SYMBOLS_PROJECT_WALK_H_
#define QUILLON_CORE_SYMBOLS_PROJECT_WALK_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/status.h"
#include "core/symbols/packed_defs.h"
#include "core/symbols/records.h"
#include "core/symbols/source_file.h"

namespace quillon::symbols {

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // The time test, then the count test: true stops the walk (before a
  // folder) or the current folder's files (before a file name).
  virtual Result<bool> LimitReached(size_t handed_over) = 0;
  // Once per folder: removes the subfolders not to enter from *dirnames
  // (in place, order kept) and fills *tags with one tag per file name; a
  // negative tag means the file is not handed over.
  virtual Status Filter(std::vector<std::string>* dirnames,
                        const std::vector<std::string>& filenames, std::vector<int>* tags) = 0;
  // A file handed over; a failure ends the walk with that status.
  virtual Status HandOver(const std::string& path, int tag) = 0;
};

// Walks `root` like Python's os.walk(root) (top-down, links to folders
// listed but not entered, unreadable folders skipped), leaving out the
// file links that lead outside `root`. Returns the number of files handed
// over, or the first failure of the visitor.
Result<size_t> WalkProject(const std::string& root, WalkVisitor* visitor);

// path joined like os.path.join(dir, name) for a relative name.
std::string JoinPath(const std::string& dir, const std::string& name);

struct FileDefinitions {
  std::string path;
  int tag = 0;
  Status status;  // a failed extraction (the definitions are then empty)
  std::vector<Definition> definitions;
  // The same packed, when the work packs them (and leaves `definitions` empty).
  std::shared_ptr<const PackedDefinitions> packed;
  // The file was found unchanged since it was last indexed: nothing was
  // read, and the index keeps what it has.
  bool unchanged = false;
  // The file was not started (the walk's limit had passed meanwhile):
  // nothing was read, and it is not committed.
  bool skipped = false;
  // The index would leave the file out for its budget, as far as could be
  // told when it was handed over: nothing was read; its turn tells.
  bool left_out = false;
  // The stamp of the bytes the definitions came from, when it can vouch
  // for them on a later walk.
  std::optional<FileStamp> stamp;
};

// Runs `work` on handed-over files on a few threads and passes the results
// to `commit` on the submitting thread, in submission order, in batches of
// those that are ready. A failed commit stops everything: later submits and
// Finish return its status and no further result is committed. An
// exception from `work` becomes that file's failed status.
class OrderedExtractor {
 public:
  using Work = std::function<FileDefinitions(const std::string& path, int tag)>;
  using Commit = std::function<Status(std::vector<FileDefinitions>& batch)>;

  OrderedExtractor(size_t threads, size_t window, Work work, Commit commit);
  ~OrderedExtractor();
  OrderedExtractor(const OrderedExtractor&) = delete;
  OrderedExtractor& operator=(const OrderedExtractor&) = delete;

  // `weight` (the file's size) orders the waiting files: the heaviest is
  // started first, so no large file is left to finish alone at the end.
  Status Submit(std::string path, int tag, uint64_t weight = 0);
  // Queues a result that needs no work, in the same order as submissions.
  Status SubmitDone(FileDefinitions result);
  // Waits for every submitted file and commits the rest.
  Status Finish();
  // Calls `idle` on the submitting thread every `every` while it waits for
  // results (a window full, Finish), so it can notice what only it may
  // (a signal for the main thread) while the threads parse.
  void SetIdle(std::function<void()> idle, std::chrono::milliseconds every);
  // From now on the threads take the earliest waiting file, not the
  // heaviest: for a committer that may leave out the files after one it
  // commits without reading them, so that few are read ahead of it.
  void TakeInOrder();
  // Threads take the earliest waiting file once the results waiting for
  // an earlier one weigh more than `cap` (at most 4 MiB in any case).
  void SetHeldWeightCap(uint64_t cap);

 private:
  // Waits on done_cv_ until `ready`, calling the idle callback meanwhile.
  template <class Ready>
  void WaitDone(std::unique_lock<std::mutex>& lock, Ready ready);
  void WorkerLoop();
  // Commits the contiguous ready results, at most `most` of them; waits for
  // one when `wait` is set and none is ready.
  Status CommitReady(bool wait, size_t most = SIZE_MAX);
  // What the walk commits between two hand-overs at most: committing runs
  // on the walk's thread, and the threads run dry while it commits.
  static constexpr size_t kCommitSlice = 16;
  // Waits while the window is full: `window` files being parsed or waiting
  // for a thread, and window * kHeldPerWindowSlot handed over and not yet
  // committed; commits what is ready meanwhile.
  Status MakeRoom(bool to_parse);
  static constexpr size_t kHeldPerWindowSlot = 8;
  void Stop();

  const size_t threads_wanted_;
  const size_t window_;
  Work work_;
  Commit commit_;
  std::function<void()> idle_;
  std::chrono::milliseconds idle_every_{0};
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  struct Job {
    uint64_t order;  // the process-wide hand-over order, for the parse budget
    size_t seq;
    std::string path;
    int tag;
    uint64_t weight;
  };
  std::vector<Job> pending_;  // at most a window's worth
  std::map<size_t, FileDefinitions> done_;
  // The weights (file sizes) of the results in done_, and their sum.
  std::map<size_t, uint64_t> done_weight_;
  uint64_t held_weight_ = 0;
  // Past this much source waiting to be committed, threads take the
  // earliest waiting file rather than the heaviest.
  static constexpr uint64_t kHeldWeight = 4 * 1024 * 1024;
  bool in_order_ = false;                  // TakeInOrder
  uint64_t held_weight_cap_ = UINT64_MAX;  // SetHeldWeightCap
  size_t next_seq_ = 0;
  size_t unfinished_ = 0;  // submitted to the threads, not yet done
  size_t next_commit_ = 0;
  bool stopping_ = false;
  Status failure_;
  std::vector<std::thread> threads_;
};

// Worker threads for the machine: the hardware's count, 1 to 8.
size_t DefaultExtractThreads();

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_PROJECT_WALK_H_

// The walk's side of the project index when the index reads the files
// itself: each file handed over is looked up among the reads the index's
// entries came from, read and parsed on a few threads when it changed,
// and handed to the index in walk order. What can go wrong: an unchanged
// file read again (wasted work) or a changed one taken for unchanged
// (stale names); a file left out for the index budget ending the walk, or
// read again on every walk until the walk's time is spent on such files, so
// the files after it are never indexed; results that pile up behind a slow
// file; a thread's heap keeping what a large file's records took.
// Guarantees: a file whose stamp, parser and size limit match the settled
// read its entry came from is not read, only kept (judged against the
// budget as storing it would be), unless its entry changed or went since
// the walk began (then it is read after all); results reach the sink one
// at a time in hand-over order (OrderedExtractor), each judged by the sink
// against the files stored before it; a file the sink cannot store for the
// budget is left out and the walk goes on; a file the index would surely
// leave out (the sink's WouldBeLeftOut: left out before against the very
// same index, or the room left smaller than the least its entry takes) is
// not read, and its turn decides for certain (read then after all when the
// guess was wrong), asked when the file is handed over and again by the
// thread about to read it; a file not started (may_start said no) is left
// out too; with little room left in the index the threads read in walk
// order, else the largest first (so that few files are read ahead of the
// one that takes the last of the room, only to be refused at their turn);
// every record is copied on the walk's thread before it is stored, and a
// thread that extracted many definitions hands its free heap back.
// Runs without the interpreter: the sink's calls take what locks they
// need.
#ifndef QUILLON_CORE_SYMBOLS_INDEX_FEED_H_
#define QUILLON_CORE_SYMBOLS_INDEX_FEED_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/status.h"
#include "core/symbols/index_store.h"
#include "core/symbols/project_walk.h"
#include "core/symbols/records.h"

namespace quillon::symbols {

// What the feed asks of its owner.
class FeedSink {
 public:
  virtual ~FeedSink() = default;
  // Reads and extracts the file (any of the feed's threads); `may_start`
  // is to be asked just before it is read: false leaves it `skipped`.
  virtual FileDefinitions Extract(const std::string& path, int tag,
                                  const std::function<bool()>& may_start) = 0;
  // Whether a walk thread may start a file now (the time limit).
  virtual bool MayStart() = 0;
  // The walk's thread, for a file found unchanged: keeps its entry when
  // it is still the read of `f.path` with `f.stamp` and the budget allows,
  // as IndexStore::Keep (kGone: then the file is read again).
  virtual Result<Kept> Keep(const FileDefinitions& f) = 0;
  // The walk's thread when a file is handed over, and the feed's thread
  // that is about to read it, just before (after may_start): whether the
  // index would surely leave `now` (path, stamp as stat shows it now,
  // parser and extractor) out for its budget, as far as the index as it
  // stands can tell (IndexStore::MayBeLeftOut); then it is not read now.
  virtual bool MayBeLeftOut(const FileOrigin& now, size_t max_file_bytes) = 0;
  // The walk's thread, at that file's turn: whether it is left out for
  // certain (else it is read then).
  virtual Result<bool> StillLeftOut(const FileOrigin& now, size_t max_file_bytes) = 0;
  // The walk's thread: stores the file's definitions (`packed`, copied on
  // this thread); false when the index budget leaves it out.
  virtual Result<bool> Store(const FileDefinitions& f,
                             std::shared_ptr<const PackedDefinitions> packed) = 0;
  // The walk's thread: about how many bytes the index has left for the
  // files to come (the budget less what the settled index holds), for
  // ordering the reads ahead of them only.
  virtual size_t Room() { return SIZE_MAX; }
  // The paths of the entries the index let go of since the last call to
  // make room (read again when the walk meets them).
  virtual std::vector<std::string> TakeEvicted() { return {}; }
  // Called on the walk's thread while it waits for parses.
  virtual void Idle() {}
};

// What a file's suffix maps to: the parser (null: none) and the extractor.
struct FeedRoute {
  std::shared_ptr<const void> grammar;
  std::optional<Family> family;
};

class IndexFeed {
 public:
  // `earlier`: the index's reads by path (IndexStore::Snapshots);
  // `max_file_bytes`: the size limit a file must still be within to count
  // as unchanged.
  IndexFeed(FeedSink* sink, std::unordered_map<std::string, FileOrigin> earlier,
            size_t max_file_bytes);
  ~IndexFeed();
  IndexFeed(const IndexFeed&) = delete;
  IndexFeed& operator=(const IndexFeed&) = delete;

  // A file the walk handed over; a failure ends the walk.
  Status HandOver(const std::string& path, int tag, const FeedRoute& route);
  // Waits for the files under way and stores them.
  Status Finish();

  // Whether any file was given to a parser.
  bool parsed() const { return parsed_; }
  // Files handed over and not stored: not started, or left out for the
  // index budget (then budget_reached). They do not count.
  size_t left_out() const { return left_out_; }
  bool budget_reached() const { return budget_reached_; }

  // How often the walk's thread calls Idle while it waits.
  static constexpr std::chrono::milliseconds kIdleEvery{50};
  // What a walk's thread keeps of its arena between files: most files'
  // trees fit, so their pages are not faulted in afresh for each file.
  static constexpr size_t kArenaReserveBytes = 4 * 1024 * 1024;
  // A file with this many definitions or more has its thread's free heap
  // handed back once it is packed (some 4 MB of records).
  static constexpr size_t kTrimAfterDefinitions = 20000;

 private:
  FileDefinitions Work(const std::string& path, int tag);
  // `judge`: the file as handed over, asked about (MayBeLeftOut) once more
  // just before it is read; a file the index would surely leave out is
  // then not read (left_out, its turn tells); null: read it.
  FileDefinitions Read(const std::string& path, int tag, const FileOrigin* judge);
  Status Commit(std::vector<FileDefinitions>& batch);
  // Reads the file on the walk's thread, at its turn.
  Status ReadNow(FileDefinitions& f);
  // Entries let go of to make room are read when the walk meets them.
  void ForgetEvicted();
  // A file was left out for the index budget.
  void NoteBudgetReached();
  // Each file handed over with a stamp, as it was handed over (path,
  // stamp, route), until its turn: for the threads to ask about it again
  // and for its turn to judge it. The walk's thread and the threads.
  std::mutex handed_mu_;
  std::unordered_map<std::string, FileOrigin> handed_;

  FeedSink* sink_;
  std::unordered_map<std::string, FileOrigin> earlier_;
  const size_t max_file_bytes_;
  bool parsed_ = false;
  bool budget_reached_ = false;
  size_t left_out_ = 0;
  std::unique_ptr<OrderedExtractor> extractor_;
};

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_INDEX_FEED_H_

// The walk's side of the project index (contract in index_feed.h).
#include "core/symbols/index_feed.h"

#include <malloc.h>

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/symbols/parse_arena.h"
#include "core/symbols/parse_budget.h"

namespace quillon::symbols {

IndexFeed::IndexFeed(FeedSink* sink, std::unordered_map<std::string, FileOrigin> earlier,
                     size_t max_file_bytes)
    : sink_(sink), earlier_(std::move(earlier)), max_file_bytes_(max_file_bytes) {}

IndexFeed::~IndexFeed() = default;

Status IndexFeed::HandOver(const std::string& path, int tag, const FeedRoute& route) {
  if (!extractor_) {
    const size_t threads = DefaultExtractThreads();
    extractor_ = std::make_unique<OrderedExtractor>(
        // Enough files queued that no thread waits for the walker.
        threads, threads * 16, [this](const std::string& p, int t) { return Work(p, t); },
        [this](std::vector<FileDefinitions>& batch) { return Commit(batch); });
    extractor_->SetIdle([this] { sink_->Idle(); }, kIdleEvery);
  }
  FileDefinitions done;
  done.path = path;
  done.tag = tag;
  // No parser for its language: no definitions, nothing to read.
  if (route.grammar == nullptr) return extractor_->SubmitDone(std::move(done));
  const std::optional<FileStamp> now = StatSource(path);
  auto was = earlier_.find(path);
  if (was != earlier_.end() &&
      SameRead(was->second, route.grammar.get(), route.family, now, max_file_bytes_)) {
    done.unchanged = true;
    done.stamp = now;
    return extractor_->SubmitDone(std::move(done));
  }
  if (now) {
    FileOrigin origin{path, now, route.grammar, route.family};
    const bool left_out = sink_->MayBeLeftOut(origin, max_file_bytes_);
    {
      std::lock_guard<std::mutex> lock(handed_mu_);
      handed_[path] = std::move(origin);
    }
    if (left_out) {
      done.left_out = true;
      done.stamp = now;
      return extractor_->SubmitDone(std::move(done));
    }
  }
  parsed_ = true;
  return extractor_->Submit(path, tag, now ? now->size : 0);
}

Status IndexFeed::Finish() { return extractor_ ? extractor_->Finish() : Status::OK(); }

FileDefinitions IndexFeed::Work(const std::string& path, int tag) {
  SetThreadArenaReserve(kArenaReserveBytes);
  std::optional<FileOrigin> origin;
  {
    std::lock_guard<std::mutex> lock(handed_mu_);
    if (auto it = handed_.find(path); it != handed_.end()) origin = it->second;
  }
  return Read(path, tag, origin ? &*origin : nullptr);
}

FileDefinitions IndexFeed::Read(const std::string& path, int tag, const FileOrigin* judge) {
  // Asked again just before the file is read: the files before it stored
  // since it was handed over may have left less room than its entry takes
  // at least (files are taken ahead of their turn, the largest first).
  bool deferred = false;
  FileDefinitions out = sink_->Extract(path, tag, [&] {
    if (!sink_->MayStart()) return false;
    deferred = judge != nullptr && sink_->MayBeLeftOut(*judge, max_file_bytes_);
    return !deferred;
  });
  if (deferred) {
    out = FileDefinitions{};
    out.left_out = true;
    out.stamp = judge->stamp;
  }
  out.path = path;
  out.tag = tag;
  // Packed here, off the walk's thread: a result waiting for its turn to
  // be stored holds a tenth of what the records would.
  if (out.status.ok() && !out.skipped)
    out.packed = std::make_shared<const PackedDefinitions>(out.definitions);
  const size_t found = out.definitions.size();
  std::vector<Definition>().swap(out.definitions);
  // A large file's records have a mapping of their own, unmapped with them
  // (see ExtractDefinitions); what its extraction freed inside the heaps is
  // handed back now, so the walk's threads do not each hold one large
  // file's worth (glibc keeps a thread heap's free top: up to some 13 MB
  // per thread that parsed a file of constants).
  if (found >= kTrimAfterDefinitions) malloc_trim(0);
  return out;
}

Status IndexFeed::ReadNow(FileDefinitions& f) {
  BackgroundParses background;
  const std::string path = f.path;
  try {
    // Not Work: the walk's own thread (the caller's) keeps no larger arena.
    f = Read(path, f.tag, nullptr);
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
  parsed_ = true;
  return Status::OK();
}

Status IndexFeed::Commit(std::vector<FileDefinitions>& batch) {
  for (FileDefinitions& f : batch) {
    std::optional<FileOrigin> handed;
    {
      std::lock_guard<std::mutex> lock(handed_mu_);
      if (auto it = handed_.find(f.path); it != handed_.end()) {
        handed = std::move(it->second);
        handed_.erase(it);
      }
    }
    if (f.skipped) {
      ++left_out_;
      continue;
    }
    bool read_now = false;
    if (f.left_out) {
      FileOrigin now{f.path, f.stamp, nullptr, std::nullopt};
      if (handed) now = std::move(*handed);
      Result<bool> out = sink_->StillLeftOut(now, max_file_bytes_);
      if (!out.ok()) return out.status();
      ForgetEvicted();
      if (*out) {
        NoteBudgetReached();
        ++left_out_;
        continue;
      }
      // Room after all (the files before it shrank, the budget was
      // raised): read at its turn.
      read_now = true;
    }
    if (!f.status.ok()) return f.status;
    if (f.unchanged) {
      Result<Kept> kept = sink_->Keep(f);
      if (!kept.ok()) return kept.status();
      ForgetEvicted();
      if (*kept == Kept::kKept) continue;
      if (*kept == Kept::kLeftOut) {
        NoteBudgetReached();
        ++left_out_;
        continue;
      }
      // Its entry changed or went since the walk began (another caller
      // re-indexed it, or it made room): read after all.
      read_now = true;
    }
    if (read_now) {
      if (Status s = ReadNow(f); !s.ok()) return s;
      if (f.skipped) {
        ++left_out_;
        continue;
      }
      if (!f.status.ok()) return f.status;
    }
    // Copied on this thread: what a walk thread allocated stays in its
    // malloc arena, where the kept records would pin the pages of
    // everything freed around them.
    auto packed = f.packed ? std::make_shared<const PackedDefinitions>(*f.packed)
                           : std::make_shared<const PackedDefinitions>(std::vector<Definition>{});
    f.packed.reset();
    const size_t definitions = packed->size();
    Result<bool> stored = sink_->Store(f, std::move(packed));
    if (!stored.ok()) return stored.status();
    ForgetEvicted();
    if (!*stored) {
      // Left out; the files after it may still fit (a project's own small
      // files after a large generated folder). A large file's records,
      // copied for nothing, go back to the system at once.
      NoteBudgetReached();
      ++left_out_;
      if (definitions >= kTrimAfterDefinitions) malloc_trim(0);
    }
  }
  // Little room left: the files read ahead of their turn, the largest
  // first, are mostly refused when their turn comes, since the files
  // before them take what is left. Past as much source waiting to be
  // stored as there is room, the threads read in walk order.
  extractor_->SetHeldWeightCap(sink_->Room() / 16);
  return Status::OK();
}

void IndexFeed::NoteBudgetReached() {
  // The index is full: from here on most files are left out, and a file
  // that takes the last of the room leaves out every file after it
  // unread. Read in walk order, the files read ahead of such a file and
  // then refused are at most what the threads have under way (largest
  // first, a whole window of them were).
  if (!budget_reached_ && extractor_) extractor_->TakeInOrder();
  budget_reached_ = true;
}

void IndexFeed::ForgetEvicted() {
  for (const std::string& path : sink_->TakeEvicted()) earlier_.erase(path);
}

}  // namespace quillon::symbols

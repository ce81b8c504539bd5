// The folder walk and the ordered parallel extraction (contract in
// project_walk.h): folders are listed with opendir/readdir and never
// followed through links; worker threads are joined on every path out.
#include "core/symbols/project_walk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <cerrno>

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/base/path_contain.h"
#include "core/symbols/parse_budget.h"

namespace quillon::symbols {
namespace {

struct Listing {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  std::vector<bool> file_is_link;  // one per file
};

// Lists a folder as os.scandir does: names in the system's order, "." and
// ".." left out, an entry counted as a folder when it is one after links
// are followed. False when the folder cannot be listed.
bool ListFolder(const std::string& dir, Listing* out) {
  DIR* d = opendir(dir.empty() ? "" : dir.c_str());
  if (d == nullptr) return false;
  errno = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    bool is_link = e->d_type == DT_LNK;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      const std::string path = JoinPath(dir, name);
      struct stat st;
      is_dir = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (e->d_type == DT_UNKNOWN) is_link = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    if (is_dir) {
      out->dirs.push_back(name);
    } else {
      out->files.push_back(name);
      out->file_is_link.push_back(is_link);
    }
    errno = 0;
  }
  const bool failed = errno != 0;
  closedir(d);
  return !failed;
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether a file link may be handed over: it leads to a place inside the
// tree, or nowhere (a dangling link, resolved as far as it exists; a loop
// the system cannot resolve either, so reading it reads nothing).
bool LinkLeadsInside(const std::string& real_root, const std::string& path) {
  const std::string real = RealPath(path);
  if (!real.empty()) return IsWithin(real_root, real);
  struct stat st;
  return stat(path.c_str(), &st) != 0 && errno == ELOOP;
}

uint64_t NextOrder() {
  static std::atomic<uint64_t> next{0};
  return next++;
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<size_t> WalkProject(const std::string& root, WalkVisitor* visitor) {
  // A file link is read only when it leads to a place inside the tree: a
  // cloned repository could carry one to any file of the machine.
  const std::string real_root = RealPath(root);
  size_t count = 0;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    const std::string dirpath = std::move(stack.back());
    stack.pop_back();
    Listing listing;
    if (!ListFolder(dirpath, &listing)) continue;

    Result<bool> stop = visitor->LimitReached(count);
    if (!stop.ok()) return stop.status();
    if (*stop) break;

    std::vector<int> tags;
    if (Status s = visitor->Filter(&listing.dirs, listing.files, &tags); !s.ok()) return s;
    for (size_t i = 0; i < listing.files.size(); ++i) {
      Result<bool> full = visitor->LimitReached(count);
      if (!full.ok()) return full.status();
      if (*full) break;
      if (i >= tags.size() || tags[i] < 0) continue;
      std::string path = JoinPath(dirpath, listing.files[i]);
      if (listing.file_is_link[i] && !LinkLeadsInside(real_root, path)) continue;
      if (Status s = visitor->HandOver(path, tags[i]); !s.ok()) return s;
      ++count;
    }
    for (auto it = listing.dirs.rbegin(); it != listing.dirs.rend(); ++it) {
      std::string sub = JoinPath(dirpath, *it);
      if (!IsLink(sub)) stack.push_back(std::move(sub));
    }
  }
  return count;
}

size_t DefaultExtractThreads() {
  const size_t hw = std::thread::hardware_concurrency();
  return std::clamp<size_t>(hw == 0 ? 1 : hw, 1, 8);
}

OrderedExtractor::OrderedExtractor(size_t threads, size_t window, Work work, Commit commit)
    : threads_wanted_(std::max<size_t>(threads, 1)),
      window_(std::max<size_t>(window, 1)),
      work_(std::move(work)),
      commit_(std::move(commit)) {}

OrderedExtractor::~OrderedExtractor() { Stop(); }

void OrderedExtractor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    pending_.clear();
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void OrderedExtractor::WorkerLoop() {
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping
      // The heaviest waiting file, the earliest among equals; but once the
      // results waiting for an earlier file hold much, the earliest: those
      // results are held until it is done, so the heaviest-first order
      // must not leave it to the last.
      auto pick = pending_.begin();
      const bool holding = in_order_ || held_weight_ > std::min(kHeldWeight, held_weight_cap_);
      for (auto it = pending_.begin() + 1; it < pending_.end(); ++it) {
        if (holding ? it->seq < pick->seq : it->weight > pick->weight) pick = it;
      }
      job = std::move(*pick);
      pending_.erase(pick);
    }
    FileDefinitions result;
    try {
      // The budget serves the walks' files in hand-over order.
      BackgroundParses background(job.order);
      result = work_(job.path, job.tag);
    } catch (const std::exception& e) {
      result = FileDefinitions{};
      result.status = Status::Error(e.what());
    } catch (...) {
      result = FileDefinitions{};
      result.status = Status::Error("extraction failed");
    }
    result.path = std::move(job.path);
    result.tag = job.tag;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_.emplace(job.seq, std::move(result));
      done_weight_.emplace(job.seq, job.weight);
      held_weight_ += job.weight;
      --unfinished_;
    }
    done_cv_.notify_all();
  }
}

void OrderedExtractor::TakeInOrder() {
  std::lock_guard<std::mutex> lock(mu_);
  in_order_ = true;
}

void OrderedExtractor::SetHeldWeightCap(uint64_t cap) {
  std::lock_guard<std::mutex> lock(mu_);
  held_weight_cap_ = cap;
}

void OrderedExtractor::SetIdle(std::function<void()> idle, std::chrono::milliseconds every) {
  idle_ = std::move(idle);
  idle_every_ = every;
}

template <class Ready>
void OrderedExtractor::WaitDone(std::unique_lock<std::mutex>& lock, Ready ready) {
  if (!idle_) {
    done_cv_.wait(lock, ready);
    return;
  }
  while (!done_cv_.wait_for(lock, idle_every_, ready)) {
    lock.unlock();
    idle_();
    lock.lock();
  }
}

Status OrderedExtractor::CommitReady(bool wait, size_t most) {
  std::vector<FileDefinitions> batch;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (wait) WaitDone(lock, [&] { return done_.count(next_commit_) > 0; });
    while (batch.size() < most) {
      auto it = done_.find(next_commit_ + batch.size());
      if (it == done_.end()) break;
      batch.push_back(std::move(it->second));
      done_.erase(it);
      if (auto w = done_weight_.find(next_commit_ + batch.size() - 1); w != done_weight_.end()) {
        held_weight_ -= w->second;
        done_weight_.erase(w);
      }
    }
  }
  if (batch.empty()) return Status::OK();
  next_commit_ += batch.size();
  Status s = commit_(batch);
  if (!s.ok()) failure_ = s;
  return s;
}

Status OrderedExtractor::MakeRoom(bool to_parse) {
  // Results wait for the one ahead of them; past the cap the walk waits
  // for that one too, so what is held stays bounded.
  while (next_seq_ - next_commit_ >= window_ * kHeldPerWindowSlot) {
    if (Status s = CommitReady(/*wait=*/true, kCommitSlice); !s.ok()) return s;
  }
  while (to_parse) {
    // A slow file ahead holds only its own thread: the others go on with
    // the files behind it. What they finish is committed while the window
    // is full, a slice at a time, so that it does not pile up into one
    // long commit that leaves the threads without files.
    {
      std::unique_lock<std::mutex> lock(mu_);
      WaitDone(lock, [&] { return unfinished_ < window_ || done_.count(next_commit_) > 0; });
      if (unfinished_ < window_) break;
    }
    if (Status s = CommitReady(/*wait=*/false, kCommitSlice); !s.ok()) return s;
  }
  return Status::OK();
}

Status OrderedExtractor::Submit(std::string path, int tag, uint64_t weight) {
  if (!failure_.ok()) return failure_;
  if (threads_.empty()) {
    for (size_t i = 0; i < threads_wanted_; ++i) threads_.emplace_back([this] { WorkerLoop(); });
  }
  if (Status s = MakeRoom(/*to_parse=*/true); !s.ok()) return s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(Job{NextOrder(), next_seq_++, std::move(path), tag, weight});
    ++unfinished_;
  }
  work_cv_.notify_one();
  // Commit whatever is already done so the table fills as the walk goes.
  return CommitReady(/*wait=*/false, kCommitSlice);
}

Status OrderedExtractor::SubmitDone(FileDefinitions result) {
  if (!failure_.ok()) return failure_;
  if (Status s = MakeRoom(/*to_parse=*/false); !s.ok()) return s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_.emplace(next_seq_++, std::move(result));
  }
  return CommitReady(/*wait=*/false, kCommitSlice);
}

Status OrderedExtractor::Finish() {
  while (failure_.ok() && next_commit_ < next_seq_) {
    if (Status s = CommitReady(/*wait=*/true); !s.ok()) break;
  }
  Stop();
  return failure_;
}

}  // namespace quillon::symbols

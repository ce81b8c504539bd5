#include "core/notebook/kernel_manager.h"

#include <algorithm>
#include <exception>
#include <random>

#include "core/base/decode.h"
#include "core/base/strings.h"
#include "core/notebook/repl_output.h"

namespace quillon::notebook {
namespace {

constexpr Millis kLongestWait{100};
constexpr Millis kShortWait{20};
// One pass of a cell stream takes at most this much from the queue, so the
// frames it makes stay small whatever the kernel printed.
constexpr size_t kBatch = 4096;
constexpr size_t kSliceBytes = size_t{1} << 20;

}  // namespace

std::string OutputCutText(long long max_output) {
  return "Output cut: the cell printed more than " + std::to_string(max_output) +
         " characters; the rest of its output is not shown";
}

std::string RandomHex8() {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  uint64_t bits;
  {
    std::lock_guard<std::mutex> lock(mu);
    bits = engine();
  }
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(kHex[(bits >> (i * 4)) & 0xF]);
  return out;
}

// ------------------------------------------------------------ CellFrames

void CellFrames::Line(const OutputItem& item, std::string* out) { Handle(item, out); }

void CellFrames::Send(Stream stream, std::string_view text, std::string* out) {
  if (text.empty()) return;
  output_size_ += static_cast<long long>(CountCodePoints(text));
  AppendEventFrame(StreamName(stream), text, out);
}

void CellFrames::Cut(std::string* out) {
  // Said once, as a message of ours: stdout and stderr stay what the cell
  // printed.
  if (cut_) return;
  cut_ = true;
  AppendEventFrame("error", OutputCutText(max_output_), out);
}

void CellFrames::Handle(const OutputItem& item, std::string* out) {
  if (item.piece == Piece::kCellEnd) {
    // An earlier cell's end says nothing about this one.
    if (item.text == sentinel_) {
      done_ = true;
    } else if (!probe_.empty() && item.text == probe_ && !done_) {
      done_ = by_probe_ = true;
    }
    return;
  }
  const bool admit = output_size_ < max_output_;
  LineCleaner& cleaner = cleaners_[static_cast<int>(item.stream)];
  if (const std::optional<std::string_view> text =
          cleaner.Take(item.text, item.piece == Piece::kMore, admit)) {
    Send(item.stream, *text, out);
  } else if (cleaner.refused()) {
    Cut(out);
  }
}

void CellFrames::KernelDied(std::string* /*out*/) {
  if (settled_) return;
  // A line whose end will not come holds only white space so far: it is
  // dropped; from here on lines go out as they are.
  settled_ = true;
  for (const Stream stream : {Stream::kStdout, Stream::kStderr}) {
    LineCleaner& cleaner = cleaners_[static_cast<int>(stream)];
    raw_sending_[static_cast<int>(stream)] = cleaner.sending();
    cleaner.Settle();
  }
}

void CellFrames::AfterDeath(const OutputItem& item, std::string* out) {
  KernelDied(out);
  if (item.piece == Piece::kCellEnd) return;
  bool& sending = raw_sending_[static_cast<int>(item.stream)];
  if (item.piece == Piece::kLine) sending = output_size_ < max_output_;
  if (sending) {
    Send(item.stream, item.text, out);
  } else if (!item.text.empty()) {
    Cut(out);
  }
}

// --------------------------------------------------------------- CellRun

CellRun::CellRun(KernelManager* manager, std::string id, std::shared_ptr<KernelEntry> entry,
                 std::string sentinel, CellSettings settings, const Clock& clock)
    : manager_(manager),
      id_(std::move(id)),
      entry_(std::move(entry)),
      frames_(std::move(sentinel), settings.max_output),
      settings_(std::move(settings)),
      clock_(clock),
      wake_(WakePipe::Open()) {
  if (wake_) entry_->queue->WakeOnChange(wake_);
}

CellRun::~CellRun() { Close(); }

void CellRun::Close() {
  if (!closed_.exchange(true)) entry_->busy.store(false);
}

void CellRun::Finish(std::string* out) {
  // A cell that ended (rather than timed out or died) closes with an empty
  // frame of stderr: every such stream has the same last frames.
  if (frames_.done()) AppendEventFrame("stderr", "", out);
  out->append(kDoneFrame);
  ended_ = true;
  Close();
}

bool CellRun::TakeSlice(std::string* out, bool after_death) {
  std::vector<OutputItem> items = entry_->queue->Take(kBatch, kSliceBytes);
  for (const OutputItem& item : items) {
    if (after_death) {
      frames_.AfterDeath(item, out);
    } else {
      frames_.Line(item, out);
    }
  }
  return !items.empty();
}

void CellRun::Dying(std::string* out) {
  frames_.KernelDied(out);
  if (TakeSlice(out, true)) return;
  entry_->alive.store(false);
  manager_->RemoveIfSame(id_, entry_);
  out->append(
      EventFrame("error", end_lost_ ? kEndChannelLost : "Kernel process exited unexpectedly"));
  Finish(out);
}

Millis CellRun::WatchEnd() {
  // Only once the kernel has read past the cell, nothing is queued and the
  // reader is not on its way with an end: then the marker is overdue.
  const std::optional<size_t> unread = entry_->process->UnreadInput();
  if (!unread || *unread > 0 || !entry_->queue->empty() || entry_->queue->end_coming()) {
    read_past_since_.reset();
    return kLongestWait;
  }
  const auto now = clock_.SteadyNow();
  if (!read_past_since_) read_past_since_ = now;
  const auto waited = now - *read_past_since_;
  if (waited < settings_.end_grace) {
    return std::max(Millis(1), std::chrono::duration_cast<Millis>(settings_.end_grace - waited));
  }
  read_past_since_.reset();
  if (!probed_) {
    // Make the writer anew and ask for a marker of its own: it comes after
    // the cell's, if that one was only late.
    probed_ = true;
    const std::string probe = MakeSentinel(RandomHex8());
    const KernelProcess::EndChannel channel = entry_->process->end_channel();
    size_t taken = 0;
    if (entry_->process
            ->Write(BuildEndProbe(probe, channel.fd, channel.inode), Millis(0), true, &taken)
            .ok()) {
      frames_.AlsoEndOn(probe);
      entry_->last_sentinel = probe;
      return kShortWait;
    }
  }
  // No marker can come any more: the kernel would wait out every later
  // cell's time-out, so it is ended.
  end_lost_ = true;
  entry_->process->Shutdown(clock_, Millis(0));
  died_at_ = std::chrono::steady_clock::now();
  return Millis(0);
}

CellStep CellRun::Pass(std::string* out) {
  // A closed stream takes nothing more: the kernel's next cell may be
  // another stream's already.
  if (ended_ || closed_.load()) return {CellStep::Kind::kEnded};
  // Taken back before looking, so a change made while this pass looks
  // wakes the next wait.
  if (wake_) wake_->Clear();
  const CellStep frames{CellStep::Kind::kFrames};
  const size_t before = out->size();
  if (!started_) {
    started_ = true;
    start_ = clock_.SteadyNow();
  }
  const auto timeout = std::chrono::duration<double>(settings_.timeout_seconds);
  for (;;) {
    if (dying_) {
      Dying(out);
      if (ended_ || out->size() > before) return frames;
      continue;
    }
    if (died_at_) {
      // Let the reader pass on what the kernel wrote before it died.
      const auto waited = std::chrono::steady_clock::now() - *died_at_;
      if (entry_->queue->readers_done() < 2 && waited < settings_.death_grace) {
        const auto left = std::chrono::duration_cast<Millis>(settings_.death_grace - waited);
        return {CellStep::Kind::kWait, std::max(left, Millis(1))};
      }
      dying_ = true;
      continue;
    }
    if (frames_.done()) {
      if (frames_.ended_by_probe()) out->append(EventFrame("error", kEndWriterRestored));
      Finish(out);
      return frames;
    }
    const auto elapsed = clock_.SteadyNow() - start_;
    if (elapsed > timeout) {
      out->append(EventFrame("error", "Execution timed out after " + settings_.timeout_text + "s"));
      (void)entry_->process->Interrupt();
      Finish(out);
      return frames;
    }
    if (entry_->process->Poll()) {
      died_at_ = std::chrono::steady_clock::now();
      continue;
    }
    TakeSlice(out, false);
    if (frames_.done()) continue;
    if (out->size() > before) return frames;
    Millis wait = WatchEnd();
    if (died_at_) continue;
    auto left = std::chrono::duration_cast<Millis>(timeout - (clock_.SteadyNow() - start_));
    wait = std::min(wait, std::clamp(left, Millis(1), kLongestWait));
    return {CellStep::Kind::kWait, std::max(wait, Millis(1))};
  }
}

// --------------------------------------------------------- KernelManager

std::shared_ptr<KernelEntry> KernelManager::Lookup(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = kernels_.find(id);
  return it == kernels_.end() ? nullptr : it->second;
}

std::vector<std::string> KernelManager::Ids() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : kernels_) ids.push_back(id);
  return ids;
}

std::shared_ptr<std::mutex> KernelManager::LifecycleLock(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<std::mutex>& slot = lifecycle_[id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void KernelManager::RemoveIfSame(const std::string& id, const std::shared_ptr<KernelEntry>& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = kernels_.find(id);
  if (it != kernels_.end() && it->second == entry) kernels_.erase(it);
}

Result<std::shared_ptr<KernelEntry>> KernelManager::Launch(const std::string& cwd,
                                                           const KernelLaunch& launch,
                                                           const LogSink& log) {
  // The spawn returns once the kernel is ready, having dropped what it
  // wrote while starting: nothing of that reaches a cell.
  Result<std::shared_ptr<KernelProcess>> process = spawner_.Spawn(launch, log);
  if (!process.ok()) return process.status();
  auto entry = std::make_shared<KernelEntry>();
  entry->process = std::move(process.value());
  entry->queue = std::make_shared<OutputQueue>(queue_bytes.load(), budget_);
  entry->cwd = cwd;
  try {
    entry->process->StartReaders(entry->queue);
  } catch (const std::exception& e) {
    // No thread for its output (the process's limit): a kernel nobody
    // reads would hang its first cell, so it goes at once.
    entry->process->Shutdown(clock_, Millis(0));
    return Status::Error(
        std::string("Cannot start kernel process: no thread to read its output (") + e.what() +
        ")");
  }
  return entry;
}

Result<std::string> KernelManager::Start(const std::string& cwd, const KernelLaunch& launch,
                                         const LogSink& log) {
  // Kernels that ended do not count against the cap.
  ReapDead();
  {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t cap = max_kernels.load();
    if (kernels_.size() + starting_ >= cap) {
      return Status::ResourceExhausted("Too many kernels running (the limit is " +
                                       std::to_string(cap) + "); stop one to start another");
    }
    ++starting_;  // counted while it starts, so concurrent starts cannot pass the cap
  }
  Result<std::shared_ptr<KernelEntry>> entry = Launch(cwd, launch, log);
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --starting_;
    if (!entry.ok()) return entry.status();
    do {
      id = new_id ? new_id() : RandomHex8();
    } while (kernels_.count(id) != 0);
    kernels_[id] = std::move(entry.value());
  }
  ReapDead();
  return id;
}

Status KernelManager::Interrupt(const std::string& id) {
  std::shared_ptr<KernelEntry> entry = Lookup(id);
  if (!entry || !entry->alive.load()) return Status::NotFound("Kernel not found");
  // Idle (no stream, no waiting cell, the last cell's end read): nothing to
  // interrupt. Held as busy while it looks, so no cell goes in meanwhile.
  bool idle = false;
  if (entry->busy.compare_exchange_strong(idle, true)) {
    const std::string& last = entry->last_sentinel;
    const bool at_prompt = last.empty() || entry->queue->last_taken_marker() == last ||
                           entry->queue->DropThrough(last);
    entry->busy.store(false);
    if (at_prompt && entry->process->UnreadInput().value_or(1) == 0) return Status::OK();
  }
  return entry->process->Interrupt();
}

Result<std::string> KernelManager::CwdOf(const std::string& id) {
  std::shared_ptr<KernelEntry> entry = Lookup(id);
  if (!entry) return Status::NotFound("Kernel not found");
  return entry->cwd;
}

Status KernelManager::Restart(const std::string& id, const KernelLaunch& launch,
                              const LogSink& log) {
  std::shared_ptr<std::mutex> lifecycle = LifecycleLock(id);
  std::lock_guard<std::mutex> serial(*lifecycle);
  std::shared_ptr<KernelEntry> old = Lookup(id);
  if (!old) return Status::NotFound("Kernel not found");
  old->replaced.store(true);
  old->process->Shutdown(clock_, Millis(stop_grace_ms.load()));
  old->alive.store(false);
  Result<std::shared_ptr<KernelEntry>> entry = Launch(old->cwd, launch, log);
  if (!entry.ok()) return entry.status();
  std::lock_guard<std::mutex> lock(mu_);
  kernels_[id] = std::move(entry.value());
  return Status::OK();
}

Status KernelManager::Stop(const std::string& id) {
  std::shared_ptr<std::mutex> lifecycle = LifecycleLock(id);
  std::shared_ptr<KernelEntry> entry;
  {
    std::lock_guard<std::mutex> serial(*lifecycle);
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = kernels_.find(id);
      if (it != kernels_.end()) {
        entry = std::move(it->second);
        kernels_.erase(it);
      }
    }
    if (entry) {
      entry->replaced.store(true);
      entry->process->Shutdown(clock_, Millis(stop_grace_ms.load()));
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = lifecycle_.find(id);
    lifecycle.reset();
    if (it != lifecycle_.end() && it->second.use_count() == 1) lifecycle_.erase(it);
  }
  return entry ? Status::OK() : Status::NotFound("Kernel not found");
}

bool KernelManager::IsAlive(const std::string& id) {
  std::shared_ptr<KernelEntry> entry = Lookup(id);
  if (!entry) return false;
  if (entry->process->Poll()) entry->alive.store(false);
  return entry->alive.load();
}

namespace {

// How the cell before a new one stands once the new one may be written.
enum class EarlierCell {
  kEnded,       // its end was read and everything before it is gone from the queue
  kUnknown,     // its end will not come (the kernel died, or the end was lost)
  kBusy,        // it still runs
  kClientLeft,  // the new cell's client left meanwhile
  kReplaced,    // the user restarted or stopped the kernel meanwhile
};

// Waits, up to `settings.write_timeout`, for the end of the last cell
// written to the kernel, dropping that cell's output as it comes: its
// stream ended before the cell did (the client left, or it timed out), and
// what it printed since belongs to no later cell. The reader needs the
// queue to make room before it can read on to that end.
EarlierCell AwaitEarlierEnd(KernelEntry& entry, const CellSettings& settings) {
  const std::string& earlier = entry.last_sentinel;
  OutputQueue& queue = *entry.queue;
  if (earlier.empty() || queue.last_taken_marker() == earlier) return EarlierCell::kEnded;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + settings.write_timeout;
  // An end that is lost (the cell took the marker writer or its descriptor
  // away) shows as a kernel that has read past the cell with nothing on its
  // way; the new cell's stream then deals with it as with its own.
  const auto lost_after = std::min(settings.end_grace, settings.write_timeout);
  bool quiet = false;  // read past the cell, nothing on its way, since quiet_since
  std::chrono::steady_clock::time_point quiet_since = started;
  int readers_seen = queue.readers_done();
  bool waited = false;
  for (;;) {
    if (queue.DropThrough(earlier)) {
      // Once the cell has waited, its client is asked once more: one that
      // left as the earlier cell ended (an interrupt ends it at once) would
      // otherwise have its cell run for nobody. A cell whose earlier one had
      // already ended did not wait, and goes in as on an idle kernel.
      if (waited && settings.client_left && settings.client_left()) {
        return EarlierCell::kClientLeft;
      }
      return EarlierCell::kEnded;
    }
    if (entry.replaced.load()) return EarlierCell::kReplaced;
    if (entry.process->Poll()) return EarlierCell::kUnknown;
    if (settings.client_left && settings.client_left()) return EarlierCell::kClientLeft;
    const auto now = std::chrono::steady_clock::now();
    const std::optional<size_t> unread = entry.process->UnreadInput();
    if (unread && *unread == 0 && queue.empty() && !queue.end_coming()) {
      if (!quiet) quiet_since = now;
      quiet = true;
      if (now - quiet_since >= lost_after) return EarlierCell::kUnknown;
    } else {
      quiet = false;
    }
    if (now >= deadline) return EarlierCell::kBusy;
    const auto left = std::chrono::duration_cast<Millis>(deadline - now);
    queue.WaitForChange(std::clamp(left, Millis(1), kShortWait), &readers_seen);
    waited = true;
  }
}

}  // namespace

Result<std::shared_ptr<CellRun>> KernelManager::Execute(const std::string& id,
                                                        const std::string& processed_code,
                                                        const std::string& sentinel,
                                                        const CellSettings& settings) {
  std::shared_ptr<KernelEntry> entry = Lookup(id);
  if (!entry || !entry->alive.load()) return Status::NotFound("Kernel not found or dead");
  bool idle = false;
  if (!entry->busy.compare_exchange_strong(idle, true)) {
    return Status::Conflict("Kernel is busy running another cell");
  }
  // The cell goes in only once the earlier one has ended and its end has
  // been read: written sooner, it would start right after that end, and its
  // first lines could reach the output pipes before the reader sees the
  // end, which passes on what they hold as the earlier cell's.
  EarlierCell earlier = AwaitEarlierEnd(*entry, settings);
  if (earlier == EarlierCell::kUnknown && !entry->process->Poll() && !entry->replaced.load()) {
    // The earlier cell's end was lost (it took the marker writer away): the
    // writer is made anew and asked for an end of its own before this cell
    // goes in, so this cell's end is marked and the loss is not blamed on
    // it. An end that still does not come means the end descriptor itself
    // is gone: no cell could end any more.
    const std::string probe = MakeSentinel(RandomHex8());
    const KernelProcess::EndChannel channel = entry->process->end_channel();
    size_t taken = 0;
    const Status asked = entry->process->Write(BuildEndProbe(probe, channel.fd, channel.inode),
                                               settings.write_timeout, true, &taken);
    if (asked.code() == StatusCode::kTimeout && taken == 0) {
      earlier = EarlierCell::kBusy;  // not reading: the earlier cell still runs
    } else if (asked.ok()) {
      entry->last_sentinel = probe;
      earlier = AwaitEarlierEnd(*entry, settings);
      if (earlier == EarlierCell::kUnknown && !entry->process->Poll() && !entry->replaced.load()) {
        entry->alive.store(false);
        entry->process->Shutdown(clock_, Millis(0));
        entry->busy.store(false);
        return Status::Error(std::string(kEarlierEndChannelLost));
      }
    }
  }
  if (earlier == EarlierCell::kReplaced || entry->replaced.load()) {
    entry->busy.store(false);
    return Status::Conflict(std::string(kReplacedWhileWaiting));
  }
  if (earlier == EarlierCell::kClientLeft) {
    entry->busy.store(false);
    return Status::Conflict(std::string(kClientLeftWhileWaiting));
  }
  if (earlier == EarlierCell::kBusy) {
    entry->busy.store(false);
    return Status::Conflict(
        "Kernel is busy with an earlier cell and did not take this one in time; "
        "nothing of it was run");
  }
  // A kernel whose last end is not known may not read for long: the cell
  // then goes in whole or not at all.
  const bool at_prompt = earlier == EarlierCell::kEnded;
  const std::string input = BuildCellInput(processed_code, sentinel);
  size_t taken = 0;
  const Status written = entry->process->Write(input, settings.write_timeout, !at_prompt, &taken);
  if (written.ok()) {
    entry->last_sentinel = sentinel;
    return std::make_shared<CellRun>(this, id, std::move(entry), sentinel, settings, clock_);
  }
  if (written.code() == StatusCode::kTimeout && taken == 0) {
    entry->busy.store(false);
    return Status::Conflict(
        "Kernel is busy with an earlier cell and did not take this one in time; "
        "nothing of it was run");
  }
  if (entry->replaced.load()) {  // restarted or stopped as the cell went in
    entry->busy.store(false);
    return Status::Conflict(std::string(kReplacedWhileWaiting));
  }
  entry->alive.store(false);
  if (written.code() == StatusCode::kTimeout) {
    // Half a cell would run as garbage, and glue the next one to it.
    entry->process->Shutdown(clock_, Millis(stop_grace_ms.load()));
    entry->busy.store(false);
    return Status::Error("Kernel stopped: it did not take the whole cell in time");
  }
  entry->busy.store(false);
  return Status::IoError("Kernel process died", written.error_number());
}

void KernelManager::ReapDead() {
  std::vector<std::pair<std::string, std::shared_ptr<KernelEntry>>> dead;
  for (const std::string& id : Ids()) {
    std::shared_ptr<KernelEntry> entry = Lookup(id);
    if (!entry) continue;
    if (!entry->process || entry->process->Poll()) dead.emplace_back(id, std::move(entry));
  }
  if (dead.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, entry] : dead) {
    auto it = kernels_.find(id);
    // A restart between the poll and now put a new entry there: keep it.
    if (it != kernels_.end() && it->second == entry) kernels_.erase(it);
    auto life = lifecycle_.find(id);
    if (life != lifecycle_.end() && life->second.use_count() == 1) lifecycle_.erase(life);
  }
}

}  // namespace quillon::notebook

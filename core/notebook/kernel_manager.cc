#include "core/notebook/kernel_manager.h"

#include <algorithm>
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

void CellFrames::Stale(const OutputItem& item, std::string* out) { Handle(item, false, out); }

void CellFrames::Line(const OutputItem& item, std::string* out) { Handle(item, true, out); }

void CellFrames::Handle(const OutputItem& item, bool capped, std::string* out) {
  std::string_view text = item.text;
  std::string unmarked;  // the text without end markers, when it had any
  if (text.find(kSentinelPrefix) != std::string_view::npos) {
    const size_t at = text.find(sentinel_);
    if (at != std::string_view::npos && at + kSentinelSize < text.size() &&
        text[at + kSentinelSize] == kOtherStreamGone) {
      gone_ = item.stream == Stream::kStdout ? Stream::kStderr : Stream::kStdout;
    }
    const bool ours = at != std::string_view::npos;
    bool marker = false;
    unmarked = RemoveSentinels(text, &marker);
    text = unmarked;
    if (ours && item.stream == Stream::kStderr) {
      seen_err_ = true;
      const std::string_view trimmed = text::StripPythonSpace(text);
      if (trimmed.empty()) return;
      tail_.clear();
      AppendEventFrame(StreamName(item.stream), CleanReplView(trimmed), &tail_);
      return;
    }
    if (ours) seen_out_ = true;
  }
  const std::string_view cleaned = CleanReplView(text);
  if (cleaned.empty()) return;
  if (capped) {
    if (output_size_ >= max_output_) return;
    output_size_ += static_cast<long long>(CountCodePoints(cleaned));
  }
  AppendEventFrame(StreamName(item.stream), cleaned, out);
}

void CellFrames::AfterDeath(const OutputItem& item, std::string* out) {
  std::string_view text = item.text;
  std::string unmarked;
  bool marker = false;
  if (text.find(kSentinelPrefix) != std::string_view::npos) {
    unmarked = RemoveSentinels(text, &marker);
    text = unmarked;
  }
  if (text.empty() || (marker && text::StripPythonSpace(text).empty())) return;
  if (output_size_ >= max_output_) return;
  output_size_ += static_cast<long long>(CountCodePoints(text));
  AppendEventFrame(StreamName(item.stream), text, out);
}

// --------------------------------------------------------------- CellRun

CellRun::CellRun(KernelManager* manager, std::string id, std::shared_ptr<KernelEntry> entry,
                 std::string sentinel, uint64_t stale_end, CellSettings settings,
                 const Clock& clock)
    : manager_(manager),
      id_(std::move(id)),
      entry_(std::move(entry)),
      frames_(std::move(sentinel), settings.max_output),
      stale_end_(stale_end),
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
  out->append(frames_.TakeTail());
  out->append(kDoneFrame);
  ended_ = true;
  Close();
}

bool CellRun::TakeSlice(std::string* out, bool after_death) {
  uint64_t seq = 0;
  std::vector<OutputItem> items = entry_->queue->Take(kBatch, kSliceBytes, &seq);
  for (const OutputItem& item : items) {
    // Lines queued before the cell was written: not counted, not capped.
    if (seq++ < stale_end_) {
      frames_.Stale(item, out);
    } else if (after_death) {
      frames_.AfterDeath(item, out);
    } else {
      frames_.Line(item, out);
    }
  }
  return !items.empty();
}

void CellRun::Dying(std::string* out) {
  if (TakeSlice(out, true)) return;
  entry_->alive.store(false);
  manager_->RemoveIfSame(id_, entry_);
  out->append(EventFrame("error", "Kernel process exited unexpectedly"));
  Finish(out);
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
      // Let the readers pass on what the kernel wrote before it died.
      const auto waited = std::chrono::steady_clock::now() - *died_at_;
      if (entry_->queue->readers_done() < 2 && waited < settings_.death_grace) {
        const auto left = std::chrono::duration_cast<Millis>(settings_.death_grace - waited);
        return {CellStep::Kind::kWait, std::max(left, Millis(1))};
      }
      dying_ = true;
      continue;
    }
    if (frames_.done()) {
      Finish(out);
      return frames;
    }
    if (const std::optional<Stream> gone = frames_.gone()) {
      // What the cell printed before that stream went away may still be on
      // its way through the stream's reader.
      if (entry_->queue->reader_done(*gone) ||
          clock_.SteadyNow() - gone_at_ >= settings_.death_grace) {
        if (!TakeSlice(out, false)) {
          Finish(out);
          return frames;
        }
        if (out->size() > before) return frames;
        continue;
      }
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
    const bool was_gone = frames_.gone().has_value();
    TakeSlice(out, false);
    if (!was_gone && frames_.gone()) {
      gone_at_ = clock_.SteadyNow();
      continue;
    }
    if (frames_.done()) continue;
    if (out->size() > before) return frames;
    auto left = std::chrono::duration_cast<Millis>(timeout - (clock_.SteadyNow() - start_));
    Millis wait = std::clamp(left, Millis(1), kLongestWait);
    if (frames_.gone()) wait = std::min(wait, kShortWait);
    return {CellStep::Kind::kWait, wait};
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
  entry->process->StartReaders(entry->queue);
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
    if (entry) entry->process->Shutdown(clock_, Millis(stop_grace_ms.load()));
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
  // What is queued now came before this cell (an abandoned or timed-out
  // one's rest): the stream sends it first, outside the cap.
  const uint64_t stale_end = entry->queue->pushed();
  // A kernel that has not ended its last cell may not read for long: the
  // cell then goes in whole or not at all.
  const bool at_prompt =
      entry->last_sentinel.empty() || entry->queue->last_marker() == entry->last_sentinel;
  const std::string input = BuildCellInput(processed_code, sentinel);
  size_t taken = 0;
  const Status written = entry->process->Write(input, settings.write_timeout, !at_prompt, &taken);
  if (written.ok()) {
    entry->last_sentinel = sentinel;
    return std::make_shared<CellRun>(this, id, std::move(entry), sentinel, stale_end, settings,
                                     clock_);
  }
  if (written.code() == StatusCode::kTimeout && taken == 0) {
    entry->busy.store(false);
    return Status::Conflict(
        "Kernel is busy with an earlier cell and did not take this one in time; "
        "nothing of it was run");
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

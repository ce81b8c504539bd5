/*
 * Holds a kernel's output items between the reader that pushes them and the taker that takes them,
 * bounded both per queue and by a budget that queues may share. Each item's cost estimates the
 * heap memory it holds. A push waits, rechecking every 100 ms, until the item fits or the queue is
 * closed; Take, Drain, DropThrough and Close release costs and wake waiting pushers. NotifyChange
 * wakes WaitForChange callers and an optional wake pipe after each push, close and reader end.
 * Cell-end items update the last pushed and last taken markers.
 */
#include "core/notebook/output_queue.h"

#include <algorithm>

namespace quillon::notebook {
namespace {

// A queue slot: the item itself in the deque's block (a 512-byte block
// holds a dozen of them) with the block's share of allocator and map.
constexpr size_t kSlotCost = sizeof(OutputItem) + 8;
// Text up to this many bytes lives inside the string object.
constexpr size_t kInlineText = 15;

// What the allocator hands out for `n` bytes: a header, rounded to 16, at
// least 32.
constexpr size_t AllocationCost(size_t n) {
  // Adds an 8-byte header and rounds up to 16; n=20 gives 43 rounded down to a multiple of 16, 32,
  // and n=100 gives 112.
  return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15});
}

// How long a blocked pusher waits before checking again for room.
constexpr std::chrono::milliseconds kRecheck{100};

}  // namespace

// Pushers waiting on the old limit are woken to check against the new one.
void OutputBudget::set_limit(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = bytes;
  }
  room_.notify_all();
}

size_t OutputBudget::used() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

// The queue locks the budget's own mutex, so one lock guards both the queue's and the shared
// budget's counts; with no budget given a fresh one is made.
OutputQueue::OutputQueue(size_t max_bytes, std::shared_ptr<OutputBudget> budget)
    : budget_(budget ? std::move(budget) : std::make_shared<OutputBudget>()),
      mu_(budget_->mu_),
      max_bytes_(max_bytes) {}

OutputQueue::~OutputQueue() { Close(); }

size_t OutputQueue::Cost(const OutputItem& item) {
  const size_t capacity = item.text.capacity();
  // capacity+1 counts the terminator; capacity 100 costs the slot plus 112, and text within the
  // inline size costs only the slot.
  return kSlotCost + (capacity > kInlineText ? AllocationCost(capacity + 1) : 0);
}

bool OutputQueue::FitsLocked(size_t cost) const {
  if (items_.empty()) return true;  // a line longer than the limit still passes, alone
  if (bytes_ + cost > max_bytes_) return false;
  // Below kAlwaysRoom the shared budget is not consulted, so a queue holding little never waits on
  // the other queues' use.
  if (bytes_ + cost <= kAlwaysRoom) return true;
  return budget_->used_ + cost <= budget_->limit_;
}

bool OutputQueue::PushLocked(std::unique_lock<std::mutex>& lock, OutputItem& item) {
  const size_t cost = Cost(item);
  while (!closed_ && !FitsLocked(cost)) {
    // waiting_ lets takers skip the notify when no pusher is blocked.
    ++budget_->waiting_;
    budget_->room_.wait_for(lock, kRecheck);
    --budget_->waiting_;
  }
  // A closed queue drops the item and reports false.
  if (closed_) return false;
  if (item.piece == Piece::kCellEnd) {
    last_marker_ = item.text;
    // Each cell end consumes one EndComing count, never going below zero.
    if (ends_coming_ > 0) --ends_coming_;
  }
  bytes_ += cost;
  budget_->used_ += cost;
  items_.push_back(std::move(item));
  ++pushed_;
  return true;
}

bool OutputQueue::Push(OutputItem item) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool kept = PushLocked(lock, item);
  // The lock is released before notifying, so woken waiters can take it at once.
  lock.unlock();
  NotifyChange();
  return kept;
}

bool OutputQueue::PushAll(std::vector<OutputItem>* items) {
  bool kept = true;
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (OutputItem& item : *items) {
      if (FitsLocked(Cost(item))) {
        kept = PushLocked(lock, item);
      } else {
        // Let the taker in on what is queued before waiting for room.
        lock.unlock();
        NotifyChange();
        lock.lock();
        kept = PushLocked(lock, item);
      }
      if (!kept) break;
    }
  }
  // The vector is emptied even when a close stopped the pushes partway.
  items->clear();
  NotifyChange();
  return kept;
}

void OutputQueue::ReleaseLocked(size_t cost) {
  bytes_ -= cost;
  budget_->used_ -= cost;
}

std::vector<OutputItem> OutputQueue::Take(size_t max_items, size_t max_bytes, uint64_t* first_seq) {
  std::vector<OutputItem> out;
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Gets the number taken so far, the sequence number of the first item returned.
    if (first_seq != nullptr) *first_seq = taken_;
    size_t text = 0;
    while (!items_.empty() && out.size() < max_items) {
      const size_t size = items_.front().text.size();
      // The byte cap counts text only and always lets the first item through, however long.
      if (!out.empty() && text + size > max_bytes) break;
      text += size;
      if (items_.front().piece == Piece::kCellEnd) last_taken_marker_ = items_.front().text;
      ReleaseLocked(Cost(items_.front()));
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++taken_;
    }
    freed = !out.empty() && budget_->waiting_ > 0;
  }
  if (freed) budget_->room_.notify_all();
  return out;
}

void OutputQueue::Drain() {
  // Items are moved out so their texts are freed after the lock is released.
  std::deque<OutputItem> dropped;
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    budget_->used_ -= bytes_;
    bytes_ = 0;
    taken_ += items_.size();
    dropped.swap(items_);
    freed = budget_->waiting_ > 0;
  }
  if (freed) budget_->room_.notify_all();
}

bool OutputQueue::DropThrough(const std::string& marker) {
  std::deque<OutputItem> dropped;
  bool found = false;
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Removes items up to and including the first end whose text equals `marker`; with no such end
    // it empties the queue and returns false.
    while (!items_.empty() && !found) {
      OutputItem& item = items_.front();
      if (item.piece == Piece::kCellEnd) {
        last_taken_marker_ = item.text;
        found = item.text == marker;
      }
      ReleaseLocked(Cost(item));
      dropped.push_back(std::move(item));
      items_.pop_front();
      ++taken_;
    }
    freed = !dropped.empty() && budget_->waiting_ > 0;
  }
  // The texts are freed here, outside the lock the reader waits on.
  if (freed) budget_->room_.notify_all();
  return found;
}

void OutputQueue::Close() {
  std::deque<OutputItem> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once closed, waiting and later pushes return false.
    closed_ = true;
    budget_->used_ -= bytes_;
    bytes_ = 0;
    taken_ += items_.size();
    dropped.swap(items_);
  }
  budget_->room_.notify_all();
  NotifyChange();
}

uint64_t OutputQueue::pushed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pushed_;
}

std::string OutputQueue::last_marker() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_marker_;
}

std::string OutputQueue::last_taken_marker() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_taken_marker_;
}

void OutputQueue::EndComing() {
  std::lock_guard<std::mutex> lock(mu_);
  ++ends_coming_;
}

bool OutputQueue::end_coming() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ends_coming_ > 0;
}

size_t OutputQueue::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

bool OutputQueue::empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.empty();
}

void OutputQueue::ReaderDone(Stream stream) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++readers_done_;
    done_[static_cast<int>(stream)] = true;
  }
  NotifyChange();
}

int OutputQueue::readers_done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return readers_done_;
}

bool OutputQueue::reader_done(Stream stream) const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_[static_cast<int>(stream)];
}

void OutputQueue::WaitForChange(std::chrono::milliseconds timeout, int* readers_seen) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns when items are queued or a reader has finished since the caller's last view.
  cv_.wait_for(lock, timeout, [&] { return !items_.empty() || readers_done_ != *readers_seen; });
  *readers_seen = readers_done_;
}

void OutputQueue::WakeOnChange(const std::shared_ptr<WakePipe>& pipe) {
  std::lock_guard<std::mutex> lock(wake_mu_);
  // wake_ is read with lock(), so the queue holds the pipe weakly and does not keep it alive.
  wake_ = pipe;
}

void OutputQueue::NotifyChange() {
  cv_.notify_all();
  std::shared_ptr<WakePipe> pipe;
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    // wake_mu_ is separate from mu_, and Wake runs after it is released.
    pipe = wake_.lock();
  }
  if (pipe) pipe->Wake();
}

bool OutputQueue::WaitForReaders(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return readers_done_ >= count; });
}

}  // namespace quillon::notebook

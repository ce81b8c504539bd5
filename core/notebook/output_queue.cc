#include "core/notebook/output_queue.h"

#include "core/notebook/repl_output.h"

namespace quillon::notebook {

void OutputQueue::Push(OutputItem item) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes_ + item.text.size() > max_bytes_ &&
        item.text.find(kSentinelPrefix) == std::string::npos) {
      return;
    }
    bytes_ += item.text.size();
    items_.push_back(std::move(item));
  }
  cv_.notify_all();
}

std::vector<OutputItem> OutputQueue::TakeAll(size_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<OutputItem> out;
  while (!items_.empty() && out.size() < limit) {
    bytes_ -= items_.front().text.size();
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return out;
}

void OutputQueue::Drain() {
  std::lock_guard<std::mutex> lock(mu_);
  items_.clear();
  bytes_ = 0;
}

void OutputQueue::ReaderDone(Stream stream) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++readers_done_;
    done_[static_cast<int>(stream)] = true;
  }
  cv_.notify_all();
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
  cv_.wait_for(lock, timeout, [&] { return !items_.empty() || readers_done_ != *readers_seen; });
  *readers_seen = readers_done_;
}

bool OutputQueue::WaitForReaders(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return readers_done_ >= count; });
}

}  // namespace quillon::notebook

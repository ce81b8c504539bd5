#include "core/base/byte_gate.h"

#include <algorithm>
#include <utility>

namespace quillon {

ByteGate::Hold::Hold(Hold&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteGate::Hold& ByteGate::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    if (gate_ != nullptr) gate_->Give(bytes_);
    gate_ = std::exchange(other.gate_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ByteGate::Hold::~Hold() {
  if (gate_ != nullptr) gate_->Give(bytes_);
}

ByteGate::Hold ByteGate::Take(size_t bytes) {
  bytes = std::min(bytes, capacity_);
  // Nothing to take: no reason to queue behind those that wait for room.
  if (bytes == 0) return Hold();
  std::unique_lock<std::mutex> lock(mu_);
  const unsigned long long ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket && capacity_ - held_ >= bytes; });
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  ++serving_;
  lock.unlock();
  cv_.notify_all();
  return Hold(this, bytes);
}

ByteGate::Hold ByteGate::TryTake(size_t bytes) {
  if (bytes == 0) return Hold();
  std::lock_guard<std::mutex> lock(mu_);
  if (capacity_ - held_ < bytes) return Hold();
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  return Hold(this, bytes);
}

void ByteGate::Hold::Add(Hold&& more) {
  if (more.gate_ == nullptr) return;
  if (gate_ == nullptr) {
    *this = std::move(more);
    return;
  }
  // Holds of one gate only: another gate's hold stays what it was.
  if (more.gate_ != gate_) return;
  bytes_ += std::exchange(more.bytes_, 0);
  more.gate_ = nullptr;
}

void ByteGate::Give(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= bytes;
  }
  cv_.notify_all();
}

size_t ByteGate::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

size_t ByteGate::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(next_ticket_ - serving_);
}

size_t ByteGate::peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

}  // namespace quillon

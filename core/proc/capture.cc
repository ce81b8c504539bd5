#include "core/proc/capture.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "core/proc/spawn.h"

namespace quillon::proc {

void StreamCapture::Append(std::string_view bytes) {
  total_ += bytes.size();
  if (sink_ != nullptr) {
    if (!sink_refused_ && !bytes.empty()) sink_refused_ = !(*sink_)(bytes);
    return;
  }
  if (budget_.keep == OutputBudget::Keep::kHead) {
    const size_t room = budget_.bytes - std::min(budget_.bytes, kept_.size());
    kept_.append(bytes.substr(0, room));
    return;
  }
  if (bytes.size() >= budget_.bytes) {
    kept_.assign(bytes.substr(bytes.size() - budget_.bytes));
    return;
  }
  kept_.append(bytes);
  // Compacted only once twice the budget has piled up, so each byte is moved
  // at most once more: linear in what the child writes.
  if (kept_.size() > 2 * budget_.bytes) {
    kept_.erase(0, kept_.size() - budget_.bytes);
  }
}

bool StreamCapture::ReadFrom(Fd* fd) {
  char buf[65536];
  for (;;) {
    if (wants_end()) return true;
    const ssize_t n = read(fd->get(), buf, sizeof buf);
    if (n > 0) {
      Append(std::string_view(buf, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd->Reset();
    return false;
  }
}

std::string StreamCapture::Take() {
  if (kept_.size() > budget_.bytes) {
    kept_.erase(0, kept_.size() - budget_.bytes);
  }
  std::string out;
  out.swap(kept_);
  return out;
}

}  // namespace quillon::proc

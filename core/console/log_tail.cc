#include "core/console/log_tail.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "core/console/log_lines.h"
#include "core/console/log_redact.h"

namespace quillon::console {
namespace {

// Lines longer than this are served in pieces.
constexpr size_t kTailMaxLine = 1024 * 1024;

Status ReadError(const std::string& path, int err) {
  return Status::IoError(
      std::string("[Errno ") + std::to_string(err) + "] " + strerror(err) + ": '" + path + "'",
      err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Keeps the raw lines the selection can still take while the file is read
// front to back, counting all of them; only the kept lines are decoded.
class Selector {
 public:
  explicit Selector(long long count) : count_(count) {}

  void Take(std::string_view raw) {
    ++total_;
    if (count_ < 0 && total_ <= static_cast<unsigned long long>(-(count_ + 1)) + 1) return;
    if (count_ > 0 && kept_.size() == static_cast<unsigned long long>(count_)) {
      // A ring of the last `count` lines: the oldest slot is reused.
      kept_[next_].assign(raw);
      next_ = (next_ + 1) % kept_.size();
      return;
    }
    kept_.emplace_back(raw);
  }

  LogTail Finish() {
    LogTail tail;
    tail.total = total_;
    tail.lines.reserve(kept_.size());
    for (size_t i = 0; i < kept_.size(); ++i) {
      const std::string& raw = kept_[(next_ + i) % kept_.size()];
      tail.lines.push_back(RedactLogLine(DecodeUtf8Dropping(raw)));
    }
    return tail;
  }

 private:
  long long count_;
  unsigned long long total_ = 0;
  std::vector<std::string> kept_;
  size_t next_ = 0;  // the oldest kept line, once the ring is full
};

}  // namespace

size_t TailStart(size_t n, long long count) {
  if (count == 0) return 0;
  if (count > 0) {
    const unsigned long long k = static_cast<unsigned long long>(count);
    return k >= n ? 0 : n - static_cast<size_t>(k);
  }
  // -count without overflowing at the smallest value.
  const unsigned long long skip = static_cast<unsigned long long>(-(count + 1)) + 1;
  return skip >= n ? n : static_cast<size_t>(skip);
}

Result<LogTail> ReadLogTail(const std::string& path, long long count) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Status::NotFound("no server log at '" + path + "'");
  int raw = -1;
  do {
    raw = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return ReadError(path, errno);
  Fd fd(raw);
  if (fstat(fd.get(), &st) != 0) return ReadError(path, errno);
  if (S_ISDIR(st.st_mode)) return ReadError(path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Status::IoError("not a regular file: '" + path + "'", EINVAL);

  Selector selector(count);
  LogLineSplitter splitter(kTailMaxLine);
  const auto take = [&selector](std::string_view raw) { selector.Take(raw); };
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadError(path, errno);
    if (n == 0) break;
    splitter.FeedRaw(std::string_view(buf.data(), static_cast<size_t>(n)), take);
  }
  splitter.FlushRaw(take);
  return selector.Finish();
}

}  // namespace quillon::console

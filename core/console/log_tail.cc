#include "core/console/log_tail.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string_view>
#include <vector>

#include "core/console/log_lines.h"
#include "core/console/log_redact.h"

namespace quillon::console {
namespace {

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

// What a raw line (bytes as read) can cost as a JSON string at most:
// decoding drops ill-formed bytes, and a character outside ASCII takes at
// most three times its UTF-8 bytes once escaped; redaction only shortens.
size_t RawJsonBound(std::string_view raw) {
  size_t n = 2;
  for (const char c : raw) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      n += 3;
    } else if (b < 0x20 || b == 0x7f) {
      n += 6;
    } else {
      n += (b == '"' || b == '\\') ? 2 : 1;
    }
  }
  return n;
}

// Keeps the raw lines the selection can still take while the file is read
// front to back, counting all of them, and of those only the newest that
// fit the page (each line's bound and a comma); only the kept lines are
// decoded.
class Selector {
 public:
  Selector(long long count, size_t page) : count_(count), page_(page) {}

  void Take(std::string_view raw) {
    ++total_;
    if (count_ < 0 && total_ <= static_cast<unsigned long long>(-(count_ + 1)) + 1) return;
    kept_.emplace_back(raw);
    const size_t cost = RawJsonBound(raw) + 1;
    costs_.push_back(cost);
    bytes_ += cost;
    if (count_ > 0 && kept_.size() > static_cast<unsigned long long>(count_)) PopOldest();
    // The newest line always stays, even alone past the page.
    while (bytes_ > page_ && kept_.size() > 1) PopOldest();
  }

  LogTail Finish() {
    LogTail tail;
    tail.total = total_;
    unsigned long long selected = total_;
    if (count_ > 0) {
      selected = std::min<unsigned long long>(total_, static_cast<unsigned long long>(count_));
    } else if (count_ < 0) {
      const unsigned long long skip = static_cast<unsigned long long>(-(count_ + 1)) + 1;
      selected = skip >= total_ ? 0 : total_ - skip;
    }
    tail.dropped = static_cast<size_t>(selected - kept_.size());
    tail.lines.reserve(kept_.size());
    for (const std::string& raw : kept_) {
      tail.lines.push_back(RedactLogLine(DecodeUtf8Dropping(raw)));
    }
    return tail;
  }

 private:
  void PopOldest() {
    bytes_ -= costs_.front();
    costs_.pop_front();
    kept_.pop_front();
  }

  long long count_;
  size_t page_;
  unsigned long long total_ = 0;
  std::deque<std::string> kept_;
  std::deque<size_t> costs_;
  size_t bytes_ = 0;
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

Result<LogTail> ReadLogTail(const std::string& path, long long count, const TailLimits& limits) {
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

  // The newest `window` bytes; when that leaves bytes out, reading starts
  // after the first line end in them (the line it lands in has lost its
  // start), unless none comes within one line's cap.
  off_t offset = 0;
  if (limits.window > 0 && st.st_size > static_cast<off_t>(limits.window)) {
    offset = st.st_size - static_cast<off_t>(limits.window);
  }
  offset = static_cast<off_t>(NextLineStart(fd.get(), offset, st.st_size, limits.max_line));
  const unsigned long long dropped_bytes = static_cast<unsigned long long>(offset);

  Selector selector(count, limits.page);
  LogLineSplitter splitter(limits.max_line);
  const auto take = [&selector](std::string_view raw) { selector.Take(raw); };
  std::vector<char> buf(64 * 1024);
  // Up to the size seen at the open: a log that grows meanwhile is not
  // followed past its budget.
  while (offset < st.st_size) {
    const size_t want =
        static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), st.st_size - offset));
    const ssize_t n = pread(fd.get(), buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadError(path, errno);
    if (n == 0) break;
    offset += n;
    splitter.FeedRaw(std::string_view(buf.data(), static_cast<size_t>(n)), take);
  }
  splitter.FlushRaw(take);
  LogTail tail = selector.Finish();
  tail.dropped_bytes = dropped_bytes;
  return tail;
}

}  // namespace quillon::console

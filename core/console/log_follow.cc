#include "core/console/log_follow.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace quillon::console {
namespace {

int OpenForReading(const std::string& path) {
  for (;;) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

LogFollower::LogFollower(std::string path) : LogFollower(std::move(path), Options()) {}

LogFollower::LogFollower(std::string path, Options options)
    : path_(std::move(path)), options_(options), splitter_(options.max_line) {}

LogFollower::~LogFollower() {
  if (fd_ >= 0) close(fd_);
}

// What the path names now: true, with its identity and size, when it is a
// regular file.
bool LogFollower::ProbePath(Identity* identity, off_t* size) {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  identity->known = true;
  identity->dev = st.st_dev;
  identity->ino = st.st_ino;
  *size = st.st_size;
  return true;
}

void LogFollower::StartAtEnd() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  identity_ = Identity();
  position_ = 0;
  finish_at_ = -1;
  const int fd = OpenForReading(path_);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  fd_ = fd;
  identity_ = {true, st.st_dev, st.st_ino};
  position_ = st.st_size;
}

// Reads from fd_ at position_ up to `size` (and at most max_read bytes).
// Returns true when bytes below `size` are left for the next call.
bool LogFollower::ReadFrom(int fd, off_t size, std::vector<std::string>* lines) {
  size_t budget = options_.max_read;
  char buf[16384];
  while (position_ < size && budget > 0) {
    const size_t want =
        std::min<size_t>({sizeof buf, budget, static_cast<size_t>(size - position_)});
    const ssize_t n = pread(fd, buf, want, position_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // shrank under us, or an error: look again next time
    position_ += n;
    budget -= static_cast<size_t>(n);
    splitter_.Feed(std::string_view(buf, static_cast<size_t>(n)), lines);
  }
  return position_ < size;
}

// Jumps ahead when the reader is more than max_lag bytes behind `size`:
// the held unfinished line is given out (it came before the gap), and
// reading goes on at the newest max_lag bytes, from the next line start.
bool LogFollower::JumpIfBehind(off_t size, std::vector<std::string>* lines) {
  if (options_.max_lag == 0 || size <= position_ ||
      static_cast<unsigned long long>(size - position_) <= options_.max_lag) {
    return false;
  }
  splitter_.Flush(lines);
  const off_t to = static_cast<off_t>(
      NextLineStart(fd_, size - static_cast<off_t>(options_.max_lag), size, options_.max_line));
  skipped_ += static_cast<unsigned long long>(to - position_);
  position_ = to;
  return true;
}

// Done with the current file (rotated away, gone, or no longer regular):
// its unfinished line is given out, and the next file is read from its
// start.
void LogFollower::Switch(std::vector<std::string>* lines) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  splitter_.Flush(lines);
  identity_ = Identity();
  position_ = 0;
  finish_at_ = -1;
}

bool LogFollower::Poll(std::vector<std::string>* lines) {
  Identity now;
  off_t size = 0;
  const bool present = ProbePath(&now, &size);
  if (fd_ >= 0 && (!present || now.dev != identity_.dev || now.ino != identity_.ino)) {
    // The path names another file now, or none (or not a regular file):
    // what the old one had gained by then is read first, in steps like any
    // other read, then the new one from its start.
    if (finish_at_ < 0) {
      struct stat st;
      finish_at_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
    }
    if (position_ < finish_at_) {
      if (JumpIfBehind(finish_at_, lines)) return true;
      ReadFrom(fd_, finish_at_, lines);
      return true;
    }
    Switch(lines);
  }
  if (!present) return false;
  if (fd_ < 0) {
    const int fd = OpenForReading(path_);
    if (fd < 0) return false;  // unreadable this time: tried again next time
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return false;
    }
    fd_ = fd;
    identity_ = {true, st.st_dev, st.st_ino};
    position_ = 0;
    size = st.st_size;
  } else {
    struct stat st;
    if (fstat(fd_, &st) == 0) size = st.st_size;
  }
  if (size < position_) {
    // Truncated in place: what was held belonged to the old content.
    splitter_.Flush(lines);
    position_ = 0;
  }
  if (JumpIfBehind(size, lines)) return true;
  return ReadFrom(fd_, size, lines);
}

}  // namespace quillon::console

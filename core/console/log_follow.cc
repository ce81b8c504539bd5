#include "core/console/log_follow.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  char buf[65536];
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

// The path now names another file (rotation) or none: what the old one got
// after our last read is read first, then its unfinished line is given out.
void LogFollower::Switch(std::vector<std::string>* lines) {
  if (fd_ >= 0) {
    struct stat st;
    if (fstat(fd_, &st) == 0) {
      while (ReadFrom(fd_, st.st_size, lines)) {
      }
    }
    close(fd_);
    fd_ = -1;
  }
  splitter_.Flush(lines);
  identity_ = Identity();
  position_ = 0;
}

bool LogFollower::Poll(std::vector<std::string>* lines) {
  Identity now;
  off_t size = 0;
  const bool present = ProbePath(&now, &size);
  if (!present) {
    // Gone (or not a regular file): finish the old one; a file that appears
    // later is new and is read from its start.
    if (fd_ >= 0) Switch(lines);
    return false;
  }
  if (fd_ >= 0 && (now.dev != identity_.dev || now.ino != identity_.ino)) Switch(lines);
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
  return ReadFrom(fd_, size, lines);
}

}  // namespace quillon::console

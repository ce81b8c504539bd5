// Following the server log file as it grows, the way `tail -F` does: only
// what is appended after the start is read, from the byte position actually
// reached, and a file that is truncated, replaced (rotated) or created later
// is picked up from its first byte.
//
// Safety contract: the file is only ever opened for reading, non-blocking
// and close-on-exec, and only read when it is a regular file (a FIFO or
// device put in its place can never block the caller). Each Poll() reads at
// most `max_read` bytes, also while it finishes a file that was rotated
// away; lines are given out whole (see LogLineSplitter). A follower that
// falls more than `max_lag` bytes behind the file's end (a slow reader, a
// burst, a large file put in place) jumps ahead to the newest `max_lag`
// bytes, starting at a line's beginning, and counts what it left out
// (skipped()), so what it holds and reads stays bounded whatever the file
// does. Not thread-safe: one follower belongs to one stream. No Python;
// callers run it without the interpreter lock.
#ifndef QUILLON_CORE_CONSOLE_LOG_FOLLOW_H_
#define QUILLON_CORE_CONSOLE_LOG_FOLLOW_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/console/log_lines.h"

namespace quillon::console {

class LogFollower {
 public:
  struct Options {
    size_t max_read = 64 * 1024;  // bytes read per Poll()
    size_t max_line = LogLineSplitter::kDefaultMaxLine;
    size_t max_lag = 0;  // bytes the reader may fall behind the end; 0: no limit
  };

  explicit LogFollower(std::string path);
  LogFollower(std::string path, Options options);
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Marks everything the file holds now as seen. When no file exists yet,
  // the file that appears later is read from its start.
  void StartAtEnd();

  // Appends the lines the file gained since the last call to *lines.
  // Returns true when more bytes are waiting (the read limit was reached,
  // or the follower just jumped ahead), so the caller polls again at once
  // instead of waiting. A Poll that jumps gives out only the lines before
  // the gap: the caller can mark the gap between them and the next ones.
  bool Poll(std::vector<std::string>* lines);

  // Bytes left out by jumps since the last call (then 0 again).
  unsigned long long TakeSkipped() {
    const unsigned long long n = skipped_;
    skipped_ = 0;
    return n;
  }

  // The byte position read up to in the current file.
  off_t position() const { return position_; }

 private:
  struct Identity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  bool ProbePath(Identity* identity, off_t* size);
  void Switch(std::vector<std::string>* lines);
  bool JumpIfBehind(off_t size, std::vector<std::string>* lines);
  bool ReadFrom(int fd, off_t size, std::vector<std::string>* lines);

  std::string path_;
  Options options_;
  LogLineSplitter splitter_;
  int fd_ = -1;
  Identity identity_;
  off_t position_ = 0;
  // Once the path names another file: the old one's size then, read up to
  // before the switch (-1 while the path still names ours).
  off_t finish_at_ = -1;
  unsigned long long skipped_ = 0;
};

}  // namespace quillon::console

#endif  // QUILLON_CORE_CONSOLE_LOG_FOLLOW_H_

// A small success-or-error value for expected failures: spawning a child,
// splitting a command fragment, reading a file. Nothing in the core throws
// for these; callers look at ok() and message().
#ifndef QUILLON_CORE_STATUS_H_
#define QUILLON_CORE_STATUS_H_

#include <string>
#include <utility>

namespace quillon {

class Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

}  // namespace quillon

#endif  // QUILLON_CORE_STATUS_H_

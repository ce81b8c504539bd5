// Expected failures as values: spawning a child, splitting a command
// fragment, reading a file, a bad request member. Nothing in the core throws
// for these; callers look at ok(), code() and message(). A Result<T> is a
// value or the Status that explains why there is none.
#ifndef QUILLON_CORE_BASE_STATUS_H_
#define QUILLON_CORE_BASE_STATUS_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillon {

enum class StatusCode {
  kOk,
  kFailed,             // an operation ran and did not succeed (the message says why)
  kInvalidArgument,    // the caller's input is not acceptable
  kNotFound,           // a file, folder, process or entry does not exist
  kIoError,            // a system call failed; error_number() holds errno
  kPermissionDenied,   // outside the workspace, or refused by policy
  kTimeout,            // a time limit passed
  kConflict,           // the object is busy or in the wrong state
  kResourceExhausted,  // a limit on how many may run at once is reached
};

class Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) {
    return Status(StatusCode::kFailed, std::move(message));
  }
  static Status InvalidArgument(std::string message) {
    return Status(StatusCode::kInvalidArgument, std::move(message));
  }
  static Status NotFound(std::string message) {
    return Status(StatusCode::kNotFound, std::move(message));
  }
  static Status IoError(std::string message, int error_number) {
    Status s(StatusCode::kIoError, std::move(message));
    s.errno_ = error_number;
    return s;
  }
  static Status PermissionDenied(std::string message) {
    return Status(StatusCode::kPermissionDenied, std::move(message));
  }
  static Status Timeout(std::string message) {
    return Status(StatusCode::kTimeout, std::move(message));
  }
  static Status Conflict(std::string message) {
    return Status(StatusCode::kConflict, std::move(message));
  }
  static Status ResourceExhausted(std::string message) {
    return Status(StatusCode::kResourceExhausted, std::move(message));
  }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // errno of the failed system call for kIoError, else 0.
  int error_number() const { return errno_; }

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
  int errno_ = 0;
};

// A value, or the failed Status saying why there is none. Constructing one
// from an OK Status is a programming error.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Status status) : state_(std::move(status)) {  // NOLINT: implicit by design
    assert(!std::get<Status>(state_).ok());
  }

  bool ok() const { return std::holds_alternative<T>(state_); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(state_);
  }
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Status> state_;
};

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_STATUS_H_

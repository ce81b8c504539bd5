#include "core/git/repo_turns.h"

#include <sys/stat.h>

#include <utility>

#include "core/base/path_contain.h"

namespace quillon::git {

RepoTurns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), key_(std::move(other.key_)) {}

RepoTurns::Turn& RepoTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    if (turns_) turns_->Give(key_);
    turns_ = std::exchange(other.turns_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

RepoTurns::Turn::~Turn() {
  if (turns_) turns_->Give(key_);
}

std::optional<RepoTurns::Turn> RepoTurns::Take(const std::string& key,
                                               std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!released_.wait_for(lock, wait, [&] { return held_.count(key) == 0; })) return std::nullopt;
  held_.insert(key);
  return Turn(this, key);
}

void RepoTurns::Give(const std::string& key) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(key);
  }
  released_.notify_all();
}

RepoTurns& WriteTurns() {
  static auto* turns = new RepoTurns();
  return *turns;
}

std::string RepoKey(std::string_view folder, std::string_view workspace) {
  std::string real = RealPath(folder);
  const std::string root = RealPath(workspace);
  std::string at = real;
  while (IsWithin(root, at)) {
    struct stat st {};
    if (lstat(JoinPath(at, ".git").c_str(), &st) == 0) return at;
    if (at == "/") break;
    const size_t slash = at.rfind('/');
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
  }
  return real;
}

}  // namespace quillon::git

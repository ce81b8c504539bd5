#include "core/git/repo_turns.h"

#include <sys/stat.h>

#include <utility>

#include "core/base/path_contain.h"

namespace quillon::git {

RepoTurns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), id_(other.id_) {}

RepoTurns::Turn& RepoTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    if (turns_) turns_->Give(id_);
    turns_ = std::exchange(other.turns_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

RepoTurns::Turn::~Turn() {
  if (turns_) turns_->Give(id_);
}

bool RepoTurns::Clashes(const Held& wanted) const {
  // A folder turn covers what lies at or below its folder: a write's
  // repository or its own folder there (before the clone has made its
  // ".git", a write's key is the folder it names, or one above).
  const auto covers = [](const Held& owner, const Held& write) {
    return IsWithin(owner.key, write.folder) || IsWithin(owner.key, write.key);
  };
  for (const Held& other : held_) {
    if (wanted.whole_folder && other.whole_folder) {
      if (IsWithin(wanted.key, other.key) || IsWithin(other.key, wanted.key)) return true;
    } else if (wanted.whole_folder) {
      if (covers(wanted, other)) return true;
    } else if (other.whole_folder) {
      if (covers(other, wanted)) return true;
    } else if (other.key == wanted.key) {
      return true;
    }
  }
  return false;
}

std::optional<RepoTurns::Turn> RepoTurns::Wait(Held wanted, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!released_.wait_for(lock, wait, [&] { return !Clashes(wanted); })) return std::nullopt;
  wanted.id = next_id_++;
  const uint64_t id = wanted.id;
  held_.push_back(std::move(wanted));
  return Turn(this, id);
}

std::optional<RepoTurns::Turn> RepoTurns::Take(const std::string& key,
                                               std::chrono::milliseconds wait,
                                               const std::string& folder) {
  return Wait(Held{0, key, folder.empty() ? key : folder, false}, wait);
}

std::optional<RepoTurns::Turn> RepoTurns::TakeFolder(const std::string& root,
                                                     std::chrono::milliseconds wait) {
  return Wait(Held{0, root, root, true}, wait);
}

void RepoTurns::Give(uint64_t id) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->id == id) {
        held_.erase(it);
        break;
      }
    }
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

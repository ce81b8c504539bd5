// One write at a time per repository: git's own index and ref locks make
// a second concurrent write fail (and concurrent commits share git's
// message file), so the routes that change a repository take turns, and
// one that cannot get its turn in time is refused as busy.
//
// Safety: a turn is released when its holder goes, whatever path it takes
// out; the table of held turns holds one entry per repository being
// written, no more.
#ifndef QUILLON_CORE_GIT_REPO_TURNS_H_
#define QUILLON_CORE_GIT_REPO_TURNS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillon::git {

inline constexpr char kRepositoryBusy[] =
    "The repository is busy with another change; try again in a moment";

class RepoTurns {
 public:
  // The turn on one repository, held until it goes.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class RepoTurns;
    Turn(RepoTurns* turns, std::string key) : turns_(turns), key_(std::move(key)) {}
    RepoTurns* turns_;
    std::string key_;
  };

  // Waits up to `wait` for the turn on `key`; nullopt when it did not come.
  std::optional<Turn> Take(const std::string& key, std::chrono::milliseconds wait);

 private:
  void Give(const std::string& key);

  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string, std::less<>> held_;
};

// The turns of the git routes (one table for the process).
RepoTurns& WriteTurns();

// Which repository a write in `folder` changes, as a key: the nearest
// folder at or above it (links resolved), up to the workspace root, that
// holds a ".git" entry; else the folder itself.
std::string RepoKey(std::string_view folder, std::string_view workspace);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_REPO_TURNS_H_

// One write at a time per repository: git's own index and ref locks make
// a second concurrent write fail (and concurrent commits share git's
// message file), so the routes that change a repository take turns, and
// one that cannot get its turn in time is refused as busy.
//
// A clone owns the folder it makes for its whole run: git removes that
// folder, and everything in it, when the clone fails, so a write there
// meanwhile (an init, a file added and committed) would be answered as done
// and then lost. A clone therefore takes the turn on its whole target folder,
// and every write at or below it waits for the clone to end.
//
// Safety: a turn is released when its holder goes, whatever path it takes
// out; the table of held turns holds one entry per write or clone under
// way, no more.
#ifndef QUILLON_CORE_GIT_REPO_TURNS_H_
#define QUILLON_CORE_GIT_REPO_TURNS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    Turn(RepoTurns* turns, uint64_t id) : turns_(turns), id_(id) {}
    RepoTurns* turns_;
    uint64_t id_;
  };

  // Waits up to `wait` for the turn on the repository `key`, for a write in
  // `folder` (canonical; "" for the key itself); nullopt when it did not
  // come. It comes when no other write holds `key` and no clone owns a
  // folder holding `folder` or `key`.
  std::optional<Turn> Take(const std::string& key, std::chrono::milliseconds wait,
                           const std::string& folder = std::string());

  // Waits up to `wait` for the turn on the canonical folder `root` and all
  // below it (a clone's target): it comes when no write holds a repository
  // or works in a folder at or below `root`, and no other such turn covers
  // `root` or lies below it.
  std::optional<Turn> TakeFolder(const std::string& root, std::chrono::milliseconds wait);

 private:
  struct Held {
    uint64_t id;
    std::string key;     // the repository, or the owned folder
    std::string folder;  // where the write works (the key for a folder turn)
    bool whole_folder;
  };
  bool Clashes(const Held& wanted) const;
  std::optional<Turn> Wait(Held wanted, std::chrono::milliseconds wait);
  void Give(uint64_t id);

  std::mutex mutex_;
  std::condition_variable released_;
  uint64_t next_id_ = 1;
  std::vector<Held> held_;
};

// The turns of the git routes (one table for the process).
RepoTurns& WriteTurns();

// Which repository a write in `folder` changes, as a key: the nearest
// folder at or above it (links resolved), up to the workspace root, that
// holds a ".git" entry; else the folder itself.
std::string RepoKey(std::string_view folder, std::string_view workspace);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_REPO_TURNS_H_

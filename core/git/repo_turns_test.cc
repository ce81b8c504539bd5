#include "core/git/repo_turns.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

using std::chrono::milliseconds;

TEST(RepoTurnsTest, OneTurnPerRepositoryAtATime) {
  RepoTurns turns;
  std::optional<RepoTurns::Turn> first = turns.Take("/ws/a", milliseconds(0));
  ASSERT_TRUE(first);
  EXPECT_FALSE(turns.Take("/ws/a", milliseconds(20)));
  // Another repository is not kept waiting.
  EXPECT_TRUE(turns.Take("/ws/b", milliseconds(0)));
  // A waiter gets the turn as soon as it is given back.
  std::future<bool> waiter = std::async(
      std::launch::async, [&] { return turns.Take("/ws/a", milliseconds(10000)).has_value(); });
  std::this_thread::sleep_for(milliseconds(20));
  first.reset();
  EXPECT_TRUE(waiter.get());
  // And back again once that holder is gone.
  EXPECT_TRUE(turns.Take("/ws/a", milliseconds(0)));
}

TEST(RepoTurnsTest, AFolderTurnOwnsEverythingBelowItsFolder) {
  RepoTurns turns;
  std::optional<RepoTurns::Turn> clone = turns.TakeFolder("/ws/dl", milliseconds(0));
  ASSERT_TRUE(clone);
  // The clone's own repository, a folder below it (its key is still that
  // folder until the clone has written ".git"), a second clone into it or
  // into a folder holding it: all wait.
  EXPECT_FALSE(turns.Take("/ws/dl", milliseconds(0)));
  EXPECT_FALSE(turns.Take("/ws/dl/sub", milliseconds(0)));
  EXPECT_FALSE(turns.Take("/ws", milliseconds(0), "/ws/dl/sub"));
  EXPECT_FALSE(turns.TakeFolder("/ws/dl/sub", milliseconds(0)));
  EXPECT_FALSE(turns.TakeFolder("/ws", milliseconds(0)));
  // A folder beside it, or a repository holding it written from above, not.
  EXPECT_TRUE(turns.Take("/ws/dl2", milliseconds(0)));
  EXPECT_TRUE(turns.Take("/ws", milliseconds(0), "/ws"));
  EXPECT_TRUE(turns.TakeFolder("/ws/other", milliseconds(0)));
  // A waiting write gets its turn once the clone has ended.
  std::future<bool> waiter = std::async(std::launch::async, [&] {
    return turns.Take("/ws/dl", milliseconds(10000), "/ws/dl/sub").has_value();
  });
  std::this_thread::sleep_for(milliseconds(20));
  clone.reset();
  EXPECT_TRUE(waiter.get());
}

TEST(RepoTurnsTest, AFolderTurnWaitsForTheWritesBelowIt) {
  RepoTurns turns;
  std::optional<RepoTurns::Turn> write = turns.Take("/ws", milliseconds(0), "/ws/dl/sub");
  ASSERT_TRUE(write);
  EXPECT_FALSE(turns.TakeFolder("/ws/dl", milliseconds(0)));
  std::optional<RepoTurns::Turn> moved = std::move(write);
  EXPECT_FALSE(turns.TakeFolder("/ws/dl", milliseconds(0)));
  moved.reset();
  EXPECT_TRUE(turns.TakeFolder("/ws/dl", milliseconds(0)));
}

TEST(RepoTurnsTest, KeyIsTheRepositoryFolder) {
  test::ScratchDir dir;
  dir.MakeDir("ws/p/.git");
  dir.MakeDir("ws/p/src/deep");
  dir.MakeDir("ws/wt");
  dir.Write("ws/wt/.git", "gitdir: ../p/.git/worktrees/wt\n");
  dir.MakeDir("ws/plain");
  dir.Link(dir.Sub("ws/p/src"), "ws/link");
  EXPECT_EQ(RepoKey(dir.Sub("ws/p"), dir.Sub("ws")), dir.Sub("ws/p"));
  EXPECT_EQ(RepoKey(dir.Sub("ws/p/src/deep"), dir.Sub("ws")), dir.Sub("ws/p"));
  EXPECT_EQ(RepoKey(dir.Sub("ws/link"), dir.Sub("ws")), dir.Sub("ws/p"));
  EXPECT_EQ(RepoKey(dir.Sub("ws/wt"), dir.Sub("ws")), dir.Sub("ws/wt"));
  EXPECT_EQ(RepoKey(dir.Sub("ws/plain"), dir.Sub("ws")), dir.Sub("ws/plain"));
  // A repository holding the workspace is not looked for.
  dir.MakeDir(".git");
  EXPECT_EQ(RepoKey(dir.Sub("ws/plain"), dir.Sub("ws")), dir.Sub("ws/plain"));
}

}  // namespace
}  // namespace quillon::git

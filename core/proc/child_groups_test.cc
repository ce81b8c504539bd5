#include "core/proc/child_groups.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/proc/subprocess.h"
#include "core/testing/scratch_dir.h"

namespace quillon::proc {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Starts `script` under /bin/sh in a group of its own, kept out of the
// process-wide registry (the tests register it where they mean to).
pid_t StartShell(const std::string& script) {
  const std::vector<std::string> argv = {"/bin/sh", "-c", script};
  SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = &argv;
  request.stdout_fd = 2;
  request.stderr_fd = 2;
  request.outlives_server = true;
  const SpawnResult spawned = Spawn(request);
  EXPECT_EQ(spawned.error, 0);
  return spawned.pid;
}

pid_t PidFrom(const std::string& file) {
  pid_t pid = 0;
  for (int i = 0; i < 200 && pid <= 0; ++i) {
    std::ifstream(file) >> pid;
    if (pid <= 0) std::this_thread::sleep_for(milliseconds(10));
  }
  return pid;
}

bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string a, b, state;
  return (stat >> a >> b >> state) && state != "Z";
}

TEST(ChildGroupsTest, EverySpawnIsRegisteredUntilItsLeaderIsReaped) {
  ChildGroups& groups = ChildGroups::Process();
  const std::vector<std::string> argv = {"sleep", "30"};
  SpawnRequest request;
  request.program = "sleep";
  request.search_path = true;
  request.argv = &argv;
  request.stdout_fd = 2;
  request.stderr_fd = 2;
  const SpawnResult spawned = Spawn(request);
  ASSERT_EQ(spawned.error, 0);
  EXPECT_TRUE(groups.Contains(spawned.pid));
  int status = 0;
  EXPECT_EQ(TryReap(spawned.pid, &status), ReapState::kRunning);
  EXPECT_TRUE(groups.Contains(spawned.pid));
  kill(spawned.pid, SIGKILL);
  EXPECT_TRUE(WaitReap(spawned.pid, &status));
  EXPECT_EQ(StatusToCode(status), -SIGKILL);
  EXPECT_FALSE(groups.Contains(spawned.pid));

  // A finished run leaves nothing behind in the registry.
  const size_t before = groups.size();
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "exit 0"};
  EXPECT_EQ(RunProcess(spec).code, 0);
  EXPECT_EQ(groups.size(), before);
}

TEST(ChildGroupsTest, EndAllAsksEveryGroupToEndThenKillsWhatIgnoresIt) {
  ChildGroups groups;
  // One ends at TERM; the other ignores it (its sleep inherits that).
  const pid_t polite = StartShell("sleep 30 & wait");
  const pid_t stubborn = StartShell("trap '' TERM; sleep 30 & wait");
  ASSERT_TRUE(groups.Add(polite));
  ASSERT_TRUE(groups.Add(stubborn));
  std::this_thread::sleep_for(milliseconds(100));  // the trap is set
  const auto start = Clock::now();
  EXPECT_EQ(groups.EndAll(milliseconds(300)), 2u);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(300));  // the stubborn group had its grace
  EXPECT_LT(took, milliseconds(3000));
  int status = 0;
  ASSERT_TRUE(WaitReap(polite, &status));
  EXPECT_EQ(StatusToCode(status), -SIGTERM);
  ASSERT_TRUE(WaitReap(stubborn, &status));
  EXPECT_EQ(StatusToCode(status), -SIGKILL);
}

TEST(ChildGroupsTest, AReapedLeadersGroupIsNeverSignalled) {
  test::ScratchDir dir;
  ChildGroups groups;
  const std::string pidfile = dir.Sub("free");
  // The leader leaves at once; its background sleep stays in the group.
  const pid_t leader = StartShell("sleep 30 & echo $! > '" + pidfile + "'");
  ASSERT_TRUE(groups.Add(leader));
  const pid_t left = PidFrom(pidfile);
  ASSERT_GT(left, 0);
  int status = 0;
  while (groups.TryReap(leader, &status) != ReapState::kReaped) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(groups.Contains(leader));
  EXPECT_EQ(groups.EndAll(milliseconds(1000)), 0u);
  // Not ours to signal any more; this test started it, so it ends it.
  EXPECT_TRUE(Running(left));
  kill(left, SIGKILL);
}

// Closes the process-wide registry (only ever in a child process of the
// test) and tries a run.
bool RunRefusedOnceClosed() {
  ChildGroups::Process().Close();
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "sleep 30"};
  const ProcessOutcome o = RunProcess(spec);
  return o.kind == ProcessOutcome::Kind::kSpawnFailed && o.spawn_errno == ECANCELED &&
         o.error == kShuttingDownText;
}

TEST(ChildGroupsTest, NothingStartsOnceTheRegistryIsClosed) {
  ChildGroups groups;
  groups.Close();
  EXPECT_TRUE(groups.closed());
  EXPECT_FALSE(groups.Add(12345));
  EXPECT_EQ(groups.size(), 0u);
  // The process-wide registry, closed in a child process of the test.
  EXPECT_EXIT(std::_Exit(RunRefusedOnceClosed() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillon::proc

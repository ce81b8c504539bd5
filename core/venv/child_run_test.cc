#include "core/venv/child_run.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/testing/scratch_dir.h"

namespace quillon::venv {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

proc::ProcessOutcome Sh(const std::string& script, milliseconds timeout) {
  proc::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.timeout = timeout;
  return RunChild(spec, ChildGraces{milliseconds(200), milliseconds(300)});
}

bool GoneWithin(pid_t pid, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string a, b, state;
    if (stat >> a >> b >> state && state == "Z") return true;  // dead, awaiting its reaper
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

pid_t PidFrom(const std::string& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(ChildRunTest, ExitCodesAndBothStreams) {
  const proc::ProcessOutcome o = Sh("printf out; printf err >&2; exit 3", milliseconds(5000));
  EXPECT_EQ(o.kind, proc::ProcessOutcome::Kind::kExited);
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.out, "out");
  EXPECT_EQ(o.err, "err");
}

TEST(ChildRunTest, ToolThatLeavesAGrandchildOnItsPipesReturnsPromptly) {
  test::ScratchDir dir;
  const std::string pidfile = dir.Sub("pid");
  const auto start = Clock::now();
  const proc::ProcessOutcome o =
      Sh("sleep 30 & echo $! > '" + pidfile + "'; echo done; exit 0", milliseconds(20000));
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  EXPECT_EQ(o.kind, proc::ProcessOutcome::Kind::kExited);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "done\n");
  const pid_t grandchild = PidFrom(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(GoneWithin(grandchild, milliseconds(3000)));
}

TEST(ChildRunTest, ALeftoverInItsOwnSessionCannotHoldTheReader) {
  test::ScratchDir dir;
  const std::string pidfile = dir.Sub("pid");
  const auto start = Clock::now();
  // setsid -f forks, so the shell learns nothing of the pid: the leftover
  // writes its own pid, then holds our pipes from a session of its own.
  const proc::ProcessOutcome o =
      Sh("setsid -f sh -c 'echo $$ > \"" + pidfile + "\"; exec sleep 30'; echo started",
         milliseconds(20000));
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  EXPECT_EQ(o.kind, proc::ProcessOutcome::Kind::kExited);
  EXPECT_EQ(o.out, "started\n");
  // Started by this test, so this test ends it.
  for (int i = 0; i < 100 && PidFrom(pidfile) <= 0; ++i)
    std::this_thread::sleep_for(milliseconds(20));
  const pid_t leftover = PidFrom(pidfile);
  ASSERT_GT(leftover, 0);
  kill(leftover, SIGKILL);
}

TEST(ChildRunTest, TimeOutEndsTheWholeGroup) {
  test::ScratchDir dir;
  const std::string pidfile = dir.Sub("pid");
  const auto start = Clock::now();
  // The shell ignores TERM, so only the KILL that follows ends it.
  const proc::ProcessOutcome o =
      Sh("trap '' TERM; sleep 30 & echo $! > '" + pidfile + "'; while :; do sleep 1; done",
         milliseconds(300));
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  EXPECT_EQ(o.kind, proc::ProcessOutcome::Kind::kTimedOut);
  const pid_t grandchild = PidFrom(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(GoneWithin(grandchild, milliseconds(3000)));
}

TEST(ChildRunTest, MissingProgramAndBadFolder) {
  proc::ProcessSpec spec;
  spec.argv = {"quillon-no-such-program-xyz"};
  proc::ProcessOutcome o = RunChild(spec);
  EXPECT_EQ(o.kind, proc::ProcessOutcome::Kind::kSpawnFailed);
  EXPECT_NE(o.error.find("No such file"), std::string::npos) << o.error;
  spec.argv = {"/bin/true"};
  spec.cwd = "/nonexistent-folder-xyz";
  EXPECT_EQ(RunChild(spec).kind, proc::ProcessOutcome::Kind::kSpawnFailed);
  spec.cwd = "";
  spec.argv = {"/bin/echo", std::string("a\0b", 3)};
  EXPECT_EQ(RunChild(spec).kind, proc::ProcessOutcome::Kind::kSpawnFailed);
}

TEST(ChildRunTest, StdinIsEmpty) {
  const proc::ProcessOutcome o = Sh("cat; echo end", milliseconds(5000));
  EXPECT_EQ(o.out, "end\n");
}

}  // namespace
}  // namespace quillon::venv

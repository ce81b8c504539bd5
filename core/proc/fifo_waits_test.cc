#include "core/proc/fifo_waits.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "core/proc/subprocess.h"
#include "core/testing/scratch_dir.h"

namespace quillon::proc {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(FifoWaitsTest, OnlyTheFifoOpensWaitForAPartner) {
  EXPECT_TRUE(WaitsForFifoPartner("wait_for_partner"));
  EXPECT_TRUE(WaitsForFifoPartner("wait_for_partner\n"));
  // A pipe's reader or writer, a running thread, another kernel's names,
  // an unreadable file.
  for (const char* other : {"pipe_read", "pipe_write", "pipe_wait_readable", "fifo_open", "0", "",
                            "wait_for_partner_x", "do_wait", "Wait_for_partner"}) {
    EXPECT_FALSE(WaitsForFifoPartner(other)) << other;
  }
}

// Runs `script` under the /proc look, looked at every 20 ms.
ProcessOutcome Looked(const std::string& script, Clock::duration* took,
                      FifoLook* look = &ProcFifoLook()) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.timeout = milliseconds(30000);
  spec.fifo_look = look;
  spec.fifo_look_first = milliseconds(20);
  spec.fifo_look_every = milliseconds(20);
  spec.kill_grace = milliseconds(200);
  const auto start = Clock::now();
  ProcessOutcome o = RunProcess(spec);
  *took = Clock::now() - start;
  return o;
}

class FifoRun : public ::testing::TestWithParam<const char*> {};

// Opened for reading or for writing, by the child itself or by one it
// started (as git starts a submodule's git), deep or not: ended at once.
TEST_P(FifoRun, EndsAtOnce) {
  test::ScratchDir d;
  ASSERT_EQ(mkfifo(d.Sub("pipe").c_str(), 0600), 0);
  std::string script = GetParam();
  for (size_t at; (at = script.find("PIPE")) != std::string::npos;) {
    script.replace(at, 4, "'" + d.Sub("pipe") + "'");
  }
  Clock::duration took{};
  const ProcessOutcome o = Looked(script, &took);
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kWaitedOnFifo) << script;
  EXPECT_EQ(o.out, "");
  EXPECT_LT(took, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Opens, FifoRun,
                         ::testing::Values("exec cat PIPE", "cat PIPE; echo after", "echo x > PIPE",
                                           "sh -c 'sh -c \"cat PIPE\"'; true",
                                           "sleep 0.1; cat PIPE",
                                           // Its own output opened again and read.
                                           "read x </proc/self/fd/1; echo after",
                                           "sh -c 'read x </proc/self/fd/2'; true"));

// A pipe a child made for another's output, a sleep, a folder, a regular
// file, a child's output read by the parent: never ended.
TEST(FifoWaitsTest, PipesAndPlainFilesAreNeverTakenForAFifo) {
  test::ScratchDir d;
  d.Write("file", "text\n");
  const std::string script = "sleep 0.3 | cat; cat '" + d.Sub("file") + "'; ls '" + d.path() +
                             "' >/dev/null; x=$(sleep 0.2; echo y); echo $x";
  Clock::duration took{};
  const ProcessOutcome o = Looked(script, &took);
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "text\ny\n");
}

// A program that waits a moment for a partner it starts itself: ended when
// one look is enough, kept when the wait must be seen on more looks in a
// row than it lasts.
TEST(FifoWaitsTest, AWaitShorterThanTheLooksInARowKeepsTheRun) {
  test::ScratchDir d;
  const std::string script =
      "(sleep 0.2; echo x > '" + d.Sub("pipe") + "') & cat '" + d.Sub("pipe") + "'";
  ASSERT_EQ(mkfifo(d.Sub("pipe").c_str(), 0600), 0);
  Clock::duration took{};
  EXPECT_EQ(Looked(script, &took).kind, ProcessOutcome::Kind::kWaitedOnFifo);
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.fifo_look = &ProcFifoLook();
  spec.fifo_look_first = milliseconds(20);
  spec.fifo_look_every = milliseconds(20);
  spec.fifo_looks_to_end = 40;  // 0.8 s
  const ProcessOutcome o = RunProcess(spec);
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited);
  EXPECT_EQ(o.out, "x\n");
  // Waiting for ever is still ended once seen that long.
  spec.argv = {"/bin/sh", "-c", "cat '" + d.Sub("pipe") + "'"};
  const auto start = Clock::now();
  EXPECT_EQ(RunProcess(spec).kind, ProcessOutcome::Kind::kWaitedOnFifo);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// The look the runner's wait is driven by.
class FakeLook : public FifoLook {
 public:
  explicit FakeLook(int answer_at) : answer_at_(answer_at) {}
  bool WaitsToOpenFifo(pid_t root) override {
    root_ = root;
    return ++calls_ >= answer_at_;
  }
  int calls() const { return calls_; }
  pid_t root() const { return root_; }

 private:
  int answer_at_;
  std::atomic<int> calls_{0};
  pid_t root_ = 0;
};

TEST(FifoWaitsTest, AYesEndsTheWholeGroupAndReapsTheChild) {
  test::ScratchDir d;
  FakeLook look(3);
  Clock::duration took{};
  // The grandchild ignores SIGTERM: the group is killed after the grace.
  const ProcessOutcome o = Looked(
      "(trap '' TERM; echo $$ > '" + d.Sub("pid") + "'; exec sleep 30) & echo started; sleep 30",
      &took, &look);
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kWaitedOnFifo);
  EXPECT_EQ(look.calls(), 3);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(o.out, "");  // an ended run's output is no answer
  // The child was reaped: its number is no child of ours any more.
  EXPECT_EQ(waitpid(look.root(), nullptr, WNOHANG), -1);
  std::ifstream pid_file(d.Sub("pid"));
  pid_t grandchild = 0;
  pid_file >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Killed with its group (it may linger a moment as init's zombie).
  const auto until = Clock::now() + std::chrono::seconds(2);
  std::string state = "S";
  while (Clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) break;
    state = text.substr(text.rfind(')') + 2, 1);
    if (state == "Z") break;
    usleep(10000);
  }
  EXPECT_TRUE(state == "Z" || kill(grandchild, 0) != 0);
}

TEST(FifoWaitsTest, ARunThatEndsBeforeTheFirstLookIsNeverLookedAt) {
  FakeLook look(1);
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo done"};
  spec.fifo_look = &look;
  spec.fifo_look_first = milliseconds(5000);
  const ProcessOutcome o = RunProcess(spec);
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited);
  EXPECT_EQ(o.out, "done\n");
  EXPECT_EQ(look.calls(), 0);
}

TEST(FifoWaitsTest, ANoKeepsTheRunToItsEnd) {
  FakeLook look(1000000);
  Clock::duration took{};
  const ProcessOutcome o = Looked("sleep 0.3; echo done", &took, &look);
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited);
  EXPECT_EQ(o.out, "done\n");
  EXPECT_GE(look.calls(), 3);
}

}  // namespace
}  // namespace quillon::proc

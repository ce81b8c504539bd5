/*
 * Tests that run PosixSpawner on /bin/sh scripts as kernels and read what they print through an
 * OutputQueue. The fixture builds launches whose scripts answer the "READY" handshake on stdout,
 * stderr and descriptor 3, records each diagnostic line in log_, and polls the queue with Collect.
 * The cases cover the kernel's folder and session, the handshake, where cell ends fall among
 * output, counting unread input, the start time-out, reports of kernels that die at once, the fork
 * fallback, shutdown of a whole group, bounded writes and interrupts.
 */
#include "core/notebook/kernel_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "core/testing/scratch_dir.h"

namespace quillon::notebook {
namespace {

// True when `pid` no longer runs (gone, or dead and waiting for its parent).
bool GoneOrZombie(pid_t pid) {
  // Polls up to 100 times, 10 ms apart, so it gives up after about a second.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // An unreadable stat file means the pid no longer exists.
    if (!std::getline(stat, line)) return true;
    // The state letter sits two characters after the last ')'; searching from the end copes with a
    // command name that itself holds ')'.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    usleep(10000);
  }
  return false;
}

class KernelProcessTest : public ::testing::Test {
 protected:
  // A kernel that never says it is ready.
  KernelLaunch Dying(const std::string& script, std::string cwd = "") {
    // Sets a ready marker but no ready input, so the script must print the marker on its own or
    // the spawn times out.
    KernelLaunch launch;
    launch.program = "/bin/sh";
    launch.argv = {"/bin/sh", "-c", script};
    launch.env = {"PATH=/usr/bin:/bin"};
    launch.cwd = std::move(cwd);
    launch.ready_marker = "READY";
    return launch;
  }
  // A kernel that says it is ready at once, then runs `script`.
  KernelLaunch Shell(const std::string& script, std::string cwd = "") {
    // Prints the marker on stdout, stderr and descriptor 3, the default end_fd, so every stream
    // finishes the handshake at once.
    return Dying("echo READY; echo READY >&2; echo READY >&3; " + script, std::move(cwd));
  }
  Result<std::shared_ptr<KernelProcess>> Spawn(const KernelLaunch& launch) {
    // The log sink appends each line to log_, which later checks read for the method and pid.
    return spawner_.Spawn(launch, [this](std::string line) { log_.push_back(std::move(line)); });
  }
  // Collects items until `pred` holds or a few seconds pass.
  std::vector<OutputItem> Collect(OutputQueue& q, size_t count) {
    std::vector<OutputItem> items;
    // Carries readers_done between waits, so WaitForChange also returns when an output stream
    // ends.
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Stops once at least `count` items are gathered or 5 seconds pass; a short result shows up as
    // a size mismatch in the caller.
    while (items.size() < count && std::chrono::steady_clock::now() < deadline) {
      for (OutputItem& item : q.TakeAll()) items.push_back(std::move(item));
      // Waits at most 50 ms per round before taking again.
      q.WaitForChange(Millis(50), &seen);
    }
    return items;
  }
  const Clock& clock_ = TheSystemClock();
  PosixSpawner spawner_{clock_};
  std::vector<std::string> log_;
  test::ScratchDir dir_;
};

TEST_F(KernelProcessTest, RunsInItsFolderAndSessionWithPipes) {
  Result<std::shared_ptr<KernelProcess>> k = Spawn(Shell(
      "read line; echo \"got $line\"; pwd; printf 'bad \\377\\n' >&2; echo partial | tr -d '\\n'",
      dir_.path()));
  ASSERT_TRUE(k.ok()) << k.status().message();
  std::shared_ptr<KernelProcess> kernel = *k;
  // A session id equal to the pid shows the kernel leads its own session.
  EXPECT_EQ(getsid(kernel->pid()), kernel->pid());
  EXPECT_EQ(log_.at(0), "[notebook] started via posix_spawn, pid=" + std::to_string(kernel->pid()));
  auto queue = std::make_shared<OutputQueue>();
  kernel->StartReaders(queue);
  size_t written = 0;
  // The script's `read line` gets "hello"; all 6 bytes fit the pipe at once.
  ASSERT_TRUE(kernel->Write("hello\n", Millis(1000), false, &written).ok());
  EXPECT_EQ(written, 6u);
  std::vector<OutputItem> items = Collect(*queue, 4);
  // Both output streams end when the shell exits; what arrived after Collect returned is taken
  // afterwards.
  ASSERT_TRUE(queue->WaitForReaders(2, Millis(5000)));
  for (OutputItem& item : queue->TakeAll()) items.push_back(std::move(item));
  std::vector<std::string> out, err;
  for (const OutputItem& item : items)
    (item.stream == Stream::kStdout ? out : err).push_back(item.text);
  // "partial" has no newline and comes through as it is when stdout ends.
  EXPECT_EQ(out, (std::vector<std::string>{"got hello\n", dir_.path() + "\n", "partial"}));
  // The byte that is not valid UTF-8 arrives replaced in the stderr line.
  EXPECT_EQ(err, (std::vector<std::string>{"bad \xef\xbf\xbd\n"}));
  // Ended on its own: its status is collected once and kept.
  for (int i = 0; i < 100 && !kernel->Poll(); ++i) usleep(10000);
  EXPECT_EQ(kernel->Poll(), std::optional<int>(0));
  EXPECT_EQ(kernel->Poll(), std::optional<int>(0));
  // The kernel's status is already collected, so Interrupt reports success without sending a
  // signal.
  EXPECT_TRUE(kernel->Interrupt().ok());  // nothing is sent to a collected pid
  // Writing to a kernel that has exited fails.
  EXPECT_FALSE(kernel->Write("more\n", Millis(1000), false, &written).ok());
}

TEST_F(KernelProcessTest, TheHandshakeDropsWhatCameBeforeTheMarkerAndKeepsWhatFollows) {
  // "noise" and "more noise" come before the marker and are dropped; "go READY" ends stdout's
  // handshake and ">>> READY" ends stderr's, so only what follows them on each stream is kept.
  KernelLaunch launch = Dying(
      "echo noise; echo more noise >&2; read x; echo \"$x\"; echo \"$x READY\"; "
      "printf '>>> READY\\nafter\\n>>> ' >&2; echo READY >&3; sleep 0.2; echo out after; read y");
  // Written to the kernel before the marker is awaited; the script echoes it into the line that
  // ends in the marker.
  launch.ready_input = "go\n";
  Result<std::shared_ptr<KernelProcess>> k = Spawn(launch);
  ASSERT_TRUE(k.ok()) << k.status().message();
  auto queue = std::make_shared<OutputQueue>();
  (*k)->StartReaders(queue);
  size_t written = 0;
  // Satisfies `read y`, so the shell exits and both output streams end.
  ASSERT_TRUE((*k)->Write("\n", Millis(1000), false, &written).ok());
  ASSERT_TRUE(queue->WaitForReaders(2, Millis(5000)));
  std::vector<std::string> out, err;
  for (const OutputItem& item : queue->TakeAll())
    (item.stream == Stream::kStdout ? out : err).push_back(item.text);
  EXPECT_EQ(out, (std::vector<std::string>{"out after\n"}));
  // The trailing ">>> " has no newline and is delivered when stderr ends.
  EXPECT_EQ(err, (std::vector<std::string>{"after\n", ">>> "}));
}

TEST_F(KernelProcessTest, ACellsEndComesAfterAllItPrintedWithItsUnfinishedLinesEnded) {
  // Much output still in its pipes when the end comes on descriptor 3
  // (two ends in one write there); text on the output streams that looks
  // like an end is plain output.
  Result<std::shared_ptr<KernelProcess>> k = Spawn(
      Shell("head -c 300000 /dev/zero | tr '\\0' x; echo; echo __NB_DONE_0123abcd__; "
            "printf '%0100d' 0; printf 'err' >&2; echo junk >&3; "
            "printf '__NB_DONE_0123abcd__\\n__NB_DONE_4567cdef__\\n' >&3; read x; echo next"));
  ASSERT_TRUE(k.ok()) << k.status().message();
  auto queue = std::make_shared<OutputQueue>();
  (*k)->StartReaders(queue);
  // Six items: the long line, the end-like stdout line, the 100 zeros, "err" and the two ends; the
  // "junk" line on descriptor 3 gives no end.
  std::vector<OutputItem> items = Collect(*queue, 6);
  ASSERT_EQ(items.size(), 6u);
  std::vector<std::string> out, err, ends;
  for (size_t i = 0; i < items.size(); ++i) {
    const OutputItem& item = items[i];
    if (item.piece == Piece::kCellEnd) {
      ends.push_back(item.text);
      // Both ends come at index 4 or later, after all four output items.
      EXPECT_GE(i, 4u);
    } else {
      (item.stream == Stream::kStdout ? out : err).push_back(item.text);
    }
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"__NB_DONE_0123abcd__", "__NB_DONE_4567cdef__"}));
  size_t written = 0;
  ASSERT_TRUE((*k)->Write("\n", Millis(1000), false, &written).ok());
  // The newline lets `read x` finish, so "next" follows the ends.
  for (const OutputItem& item : Collect(*queue, 1)) out.push_back(item.text);
  EXPECT_EQ(out,
            (std::vector<std::string>{std::string(300000, 'x') + "\n", "__NB_DONE_0123abcd__\n",
                                      std::string(100, '0') + "\n", "next\n"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err\n"}));
  // last_marker is the later of the two ends read in one write.
  EXPECT_EQ(queue->last_marker(), "__NB_DONE_4567cdef__");
  EXPECT_FALSE(queue->end_coming());
  (*k)->Shutdown(clock_, Millis(1000));
}

TEST_F(KernelProcessTest, AnEndReadWithTheReadyMarkerComesAfterOutputWaitingInThePipes) {
  // The end arrives in the same read as the ready marker on descriptor 3,
  // while stdout holds a line the handshake left unread.
  Result<std::shared_ptr<KernelProcess>> k =
      Spawn(Dying("echo READY; echo READY >&2; sleep 0.2; echo late; "
                  "printf 'READY\\n__NB_DONE_0123abcd__\\n' >&3; read x; echo next"));
  ASSERT_TRUE(k.ok()) << k.status().message();
  auto queue = std::make_shared<OutputQueue>();
  (*k)->StartReaders(queue);
  std::vector<OutputItem> items = Collect(*queue, 2);
  size_t written = 0;
  ASSERT_TRUE((*k)->Write("\n", Millis(1000), false, &written).ok());
  for (OutputItem& item : Collect(*queue, 1)) items.push_back(std::move(item));
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const OutputItem& item : items) texts.push_back(item.text);
  // The end still comes after "late", which stdout held when the end was read.
  EXPECT_EQ(texts, (std::vector<std::string>{"late\n", "__NB_DONE_0123abcd__", "next\n"}));
  (*k)->Shutdown(clock_, Millis(1000));
}

TEST_F(KernelProcessTest, HowMuchInputIsUnreadIsToldOnlyForAKernelThatSaidItReadsByteWise) {
  for (const bool bytewise : {true, false}) {
    // An end-channel ready line beginning with "u" says the kernel reads its input a byte at a
    // time.
    KernelLaunch launch = Dying(std::string("echo READY; echo READY >&2; echo ") +
                                (bytewise ? "u" : "") + "READY >&3; read x; echo \"$x\"; sleep 30");
    Result<std::shared_ptr<KernelProcess>> k = Spawn(launch);
    ASSERT_TRUE(k.ok()) << k.status().message();
    auto queue = std::make_shared<OutputQueue>();
    (*k)->StartReaders(queue);
    size_t written = 0;
    // Eight bytes go in; `read x` takes "one\n" one byte at a time, leaving the 4 bytes of "two\n"
    // unread.
    ASSERT_TRUE((*k)->Write("one\ntwo\n", Millis(1000), false, &written).ok());
    ASSERT_EQ(Collect(*queue, 1).size(), 1u);  // it read "one"
    if (bytewise) {
      // The shell reads its input a byte at a time too.
      EXPECT_EQ((*k)->UnreadInput(), std::optional<size_t>(4));
    } else {
      // Without the "u" line the count cannot be told.
      EXPECT_EQ((*k)->UnreadInput(), std::nullopt);
    }
    EXPECT_GT((*k)->end_channel().inode, 0u);
    (*k)->Shutdown(clock_, Millis(1000));
  }
}

TEST_F(KernelProcessTest, AKernelThatNeverAnswersIsEndedAtTheTimeOut) {
  KernelLaunch launch = Dying("echo starting >&2; exec sleep 30");
  // The kernel prints to stderr and sleeps without ever giving the marker.
  launch.ready_timeout = Millis(300);
  const auto start = std::chrono::steady_clock::now();
  Result<std::shared_ptr<KernelProcess>> k = Spawn(launch);
  ASSERT_FALSE(k.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(k.status().message(),
            "Kernel process did not become ready in time (method=posix_spawn): starting\n");
  // The pid is parsed from the first log line, after its last '='.
  const pid_t pid = std::stoi(log_.at(0).substr(log_.at(0).rfind('=') + 1));
  // kill with signal 0 fails once the process is gone, which shows the timed-out kernel was
  // reaped.
  EXPECT_EQ(kill(pid, 0), -1);  // ended and reaped
}

TEST_F(KernelProcessTest, EarlyExitReportsCodeMethodAndErrorOutput) {
  Result<std::shared_ptr<KernelProcess>> k = Spawn(Dying("echo boom >&2; exit 3"));
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.status().message(),
            "Kernel process exited immediately (code=3, method=posix_spawn): boom\n");
  // The same exit code and stderr text also reach the log.
  EXPECT_EQ(log_.back(), "[notebook] child died early (exit=3, method=posix_spawn): boom\n");
}

TEST_F(KernelProcessTest, EarlyExitDoesNotWaitForAGrandchildHoldingStderr) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep keeps stderr open for 3 seconds after the shell exits.
  Result<std::shared_ptr<KernelProcess>> k = Spawn(Dying("sleep 3 & echo first >&2; exit 1"));
  ASSERT_FALSE(k.ok());
  // The early-exit report is read with a time bound rather than waiting for stderr to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(k.status().message(),
            "Kernel process exited immediately (code=1, method=posix_spawn): first\n");
}

TEST_F(KernelProcessTest, MissingProgramFallsBackToForkAndReportsTheChildsError) {
  KernelLaunch launch = Dying("");
  launch.program = dir_.Sub("no-such-python3");
  // posix_spawn fails on the missing program, is logged, and the fork path runs; its child reports
  // the error and exits with 127.
  Result<std::shared_ptr<KernelProcess>> k = Spawn(launch);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.status().message(),
            "Kernel process exited immediately (code=127, method=fork+execv): "
            "[child] execv failed: [Errno 2] No such file or directory\n");
  // rfind from position 0 checks the log line's prefix.
  EXPECT_EQ(log_.at(0).rfind("[notebook] posix_spawn failed: [Errno 2] ", 0), 0u) << log_.at(0);
}

TEST_F(KernelProcessTest, MissingFolderIsReportedByTheForkedChild) {
  // A missing folder is reported by the forked child, with the folder path in the message.
  Result<std::shared_ptr<KernelProcess>> k = Spawn(Dying("exit 0", dir_.Sub("gone")));
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.status().message(),
            "Kernel process exited immediately (code=127, method=fork+execv): "
            "[child] execv failed: [Errno 2] No such file or directory: '" +
                dir_.Sub("gone") + "'\n");
}

TEST_F(KernelProcessTest, ForkPathRunsInItsFolderAndSessionToo) {
  // Skips posix_spawn so the fork+execve path runs.
  spawner_.force_fork = true;
  Result<std::shared_ptr<KernelProcess>> k = Spawn(Shell("pwd; read x", dir_.path()));
  ASSERT_TRUE(k.ok()) << k.status().message();
  EXPECT_EQ(getsid((*k)->pid()), (*k)->pid());
  auto queue = std::make_shared<OutputQueue>();
  (*k)->StartReaders(queue);
  std::vector<OutputItem> items = Collect(*queue, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, dir_.path() + "\n");
  (*k)->Shutdown(clock_, Millis(2000));
  // A kernel ended by a signal reports that signal negated.
  EXPECT_EQ((*k)->Poll(), std::optional<int>(-SIGTERM));
}

TEST_F(KernelProcessTest, ShutdownKillsWhatIgnoresTermWithItsGroupAndReaps) {
  Result<std::shared_ptr<KernelProcess>> k =
      Spawn(Shell("trap '' TERM; sleep 30 & echo $!; while :; do sleep 0.05; done"));
  ASSERT_TRUE(k.ok()) << k.status().message();
  auto queue = std::make_shared<OutputQueue>();
  (*k)->StartReaders(queue);
  std::vector<OutputItem> items = Collect(*queue, 1);
  ASSERT_EQ(items.size(), 1u);
  const pid_t grandchild = std::stoi(items[0].text);
  const auto start = std::chrono::steady_clock::now();
  (*k)->Shutdown(clock_, Millis(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ((*k)->Poll(), std::optional<int>(-SIGKILL));
  EXPECT_EQ(kill((*k)->pid(), 0), -1);  // reaped: no zombie left
  // The grandchild was killed with the group; its pipe ends closed with it.
  EXPECT_TRUE(queue->WaitForReaders(2, Millis(5000)));
  // The grandchild may linger as a zombie until its new parent reaps it.
  EXPECT_TRUE(GoneOrZombie(grandchild));
}

TEST_F(KernelProcessTest, WritesToAKernelThatDoesNotReadEndInTime) {
  Result<std::shared_ptr<KernelProcess>> k = Spawn(Shell("sleep 30"));
  ASSERT_TRUE(k.ok()) << k.status().message();
  // 1 MiB, more than the input pipe can hold while the kernel only sleeps.
  const std::string big(1 << 20, 'x');
  // Starts nonzero so the check below shows Write set it to 0.
  size_t written = 1;
  // Whole or nothing: nothing goes in while it cannot all go in.
  const auto start = std::chrono::steady_clock::now();
  Status s = (*k)->Write(big, Millis(200), true, &written);
  EXPECT_EQ(s.code(), StatusCode::kTimeout);
  EXPECT_EQ(written, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Six bytes fit, so whole-or-nothing writes them at once.
  EXPECT_TRUE((*k)->Write("small\n", Millis(200), true, &written).ok());
  EXPECT_EQ(written, 6u);
  // Otherwise what fits goes in, and the time-out says how much.
  s = (*k)->Write(big, Millis(200), false, &written);
  EXPECT_EQ(s.code(), StatusCode::kTimeout);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  (*k)->Shutdown(clock_, Millis(1000));
}

TEST_F(KernelProcessTest, InterruptReachesTheKernel) {
  Result<std::shared_ptr<KernelProcess>> k =
      Spawn(Shell("trap 'echo interrupted; exit 5' INT; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(k.ok()) << k.status().message();
  auto queue = std::make_shared<OutputQueue>();
  (*k)->StartReaders(queue);
  ASSERT_EQ(Collect(*queue, 1).size(), 1u);  // the trap is set
  EXPECT_TRUE((*k)->Interrupt().ok());
  std::vector<OutputItem> items = Collect(*queue, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "interrupted\n");
  for (int i = 0; i < 200 && !(*k)->Poll(); ++i) usleep(10000);
  EXPECT_EQ((*k)->Poll(), std::optional<int>(5));
}

}  // namespace
}  // namespace quillon::notebook

#include "core/proc/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/testing/proc_wait.h"

namespace quillon::proc {
namespace {

// Reads until end of file, retrying reads cut short by a signal; on any other error it returns
// what it has so far. It blocks until every writer of the pipe has closed its end.
std::string ReadAll(Fd* fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// A request for `argv` (run by path) with stdin from `in` and both output
// streams to `out`.
SpawnRequest Request(const std::vector<std::string>& argv, int in, int out) {
  // The request keeps a pointer to `argv`, so the vector must outlive the call to Spawn.
  SpawnRequest request;
  request.program = argv[0];
  request.argv = &argv;
  request.stdin_fd = in;
  request.stdout_fd = out;
  request.stderr_fd = out;
  return request;
}

TEST(SpawnTest, GivenDescriptorsBecomeTheChildsStandardStreams) {
  Pipe in, out;
  ASSERT_TRUE(in.Open());
  ASSERT_TRUE(out.Open());
  const std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "read line; echo \"got $line\"; echo e >&2"};
  const SpawnResult spawned = Spawn(Request(argv, in.read_end.get(), out.write_end.get()));
  ASSERT_EQ(spawned.error, 0);
  ASSERT_GT(spawned.pid, 0);
  // The child holds its own copies now; if the test kept out.write_end, ReadAll below would wait
  // for ever.
  in.read_end.Reset();
  out.write_end.Reset();
  ASSERT_EQ(write(in.write_end.get(), "hi\n", 3), 3);
  in.write_end.Reset();
  // Both streams share one pipe, so the text comes in the order the shell wrote it: the echo to
  // stdout, then the one to stderr.
  EXPECT_EQ(ReadAll(&out.read_end), "got hi\ne\n");
  int status = 0;
  ASSERT_TRUE(WaitReap(spawned.pid, &status));
  EXPECT_EQ(StatusToCode(status), 0);
}

TEST(SpawnTest, AFourthDescriptorBecomesTheChildsThreeWhateverItsNumber) {
  // Once at the number the pipe got, once moved to 3 itself (dup2 onto
  // itself would leave it close-on-exec).
  for (const bool at_three : {false, true}) {
    Pipe out, extra;
    ASSERT_TRUE(out.Open());
    ASSERT_TRUE(extra.Open());
    Fd saved;  // whatever the test process had at 3
    if (at_three) {
      // If the test process already has a descriptor 3, it is copied to one numbered 10 or more so
      // it can be put back after the spawn.
      if (fcntl(3, F_GETFD) >= 0) saved.Reset(fcntl(3, F_DUPFD_CLOEXEC, 10));
      ASSERT_EQ(dup3(extra.write_end.get(), 3, O_CLOEXEC), 3);
      // Reset(3) closes the pipe's original number and takes ownership of 3, where the write end
      // now sits.
      extra.write_end.Reset(3);
    }
    const std::vector<std::string> argv = {"/bin/sh", "-c", "echo three >&3; echo out"};
    SpawnRequest request = Request(argv, kNullInput, out.write_end.get());
    request.fd3 = extra.write_end.get();
    const SpawnResult spawned = Spawn(request);
    ASSERT_EQ(spawned.error, 0) << at_three;
    out.write_end.Reset();
    extra.write_end.Reset();
    if (saved.valid()) {
      // Descriptor 3 was closed by the Reset just above, so the saved one can be put back without
      // closing anything of ours.
      ASSERT_EQ(dup3(saved.get(), 3, O_CLOEXEC), 3);
    }
    EXPECT_EQ(ReadAll(&extra.read_end), "three\n") << at_three;
    EXPECT_EQ(ReadAll(&out.read_end), "out\n");
    int status = 0;
    ASSERT_TRUE(WaitReap(spawned.pid, &status));
  }
}

TEST(SpawnTest, NameIsLookedUpOnPathOnlyWhenAsked) {
  Pipe out;
  ASSERT_TRUE(out.Open());
  const std::vector<std::string> argv = {"true"};
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  SpawnRequest request = Request(argv, kNullInput, out.write_end.get());
  request.env = &env;
  SpawnResult spawned = Spawn(request);
  // Without search_path, "true" is taken as a path, not a name on PATH. The spawn itself fails, so
  // this is not a setup failure and no pid is given.
  EXPECT_EQ(spawned.error, ENOENT);
  EXPECT_FALSE(spawned.setup_failed);
  EXPECT_EQ(spawned.pid, -1);

  request.search_path = true;
  spawned = Spawn(request);
  ASSERT_EQ(spawned.error, 0);
  int status = 0;
  ASSERT_TRUE(WaitReap(spawned.pid, &status));
  EXPECT_EQ(StatusToCode(status), 0);
}

TEST(SpawnTest, TryReapSaysRunningThenReapedThenFailed) {
  Pipe out;
  ASSERT_TRUE(out.Open());
  const std::vector<std::string> argv = {"/bin/sh", "-c", "read x; exit 3"};
  Pipe in;
  ASSERT_TRUE(in.Open());
  const SpawnResult spawned = Spawn(Request(argv, in.read_end.get(), out.write_end.get()));
  ASSERT_EQ(spawned.error, 0);
  int status = 0;
  // The shell is blocked in read while the test holds the only write end of its input.
  EXPECT_EQ(TryReap(spawned.pid, &status), ReapState::kRunning);
  in.write_end.Reset();  // end of input: the child exits
  ASSERT_TRUE(WaitReap(spawned.pid, &status));
  EXPECT_EQ(StatusToCode(status), 3);
  // Once reaped, the pid is no longer ours to wait for, so both calls report failure.
  EXPECT_EQ(TryReap(spawned.pid, &status), ReapState::kFailed);
  EXPECT_FALSE(WaitReap(spawned.pid, &status));
}

TEST(SpawnTest, SignalledChildGivesMinusTheSignal) {
  Pipe out;
  ASSERT_TRUE(out.Open());
  // $$ is the shell's own pid, so the shell kills itself; StatusToCode turns SIGKILL (9) into -9.
  const std::vector<std::string> argv = {"/bin/sh", "-c", "kill -9 $$"};
  const SpawnResult spawned = Spawn(Request(argv, kNullInput, out.write_end.get()));
  ASSERT_EQ(spawned.error, 0);
  int status = 0;
  ASSERT_TRUE(WaitReap(spawned.pid, &status));
  EXPECT_EQ(StatusToCode(status), -SIGKILL);
}

#if defined(__linux__)

using test::EndsWithin;
using test::Runs;

// A process of ours (forked here, standing in for the server) spawns
// `sleep 60` and is then killed outright; the sleep's pid.
pid_t SpawnFromAKilledServer(bool outlives_server, bool caller_waits = false) {
  Pipe report;
  EXPECT_TRUE(report.Open());
  // The forked process plays the server: it reports the sleep's pid through `report` and then
  // waits in pause until it is killed.
  const pid_t server = fork();
  if (server == 0) {
    Pipe out;
    const std::vector<std::string> argv = {"/bin/sleep", "60"};
    SpawnRequest request;
    request.program = argv[0];
    request.argv = &argv;
    if (!out.Open()) _exit(1);
    request.stdout_fd = out.write_end.get();
    request.stderr_fd = out.write_end.get();
    request.outlives_server = outlives_server;
    request.caller_waits = caller_waits;
    const SpawnResult spawned = Spawn(request);
    const pid_t pid = spawned.pid;
    if (write(report.write_end.get(), &pid, sizeof pid) != sizeof pid) _exit(1);
    pause();
    _exit(0);
  }
  // With our write end closed, the read below returns 0 rather than blocking if the forked server
  // exits without reporting; `child` then stays -1.
  report.write_end.Reset();
  pid_t child = -1;
  EXPECT_EQ(read(report.read_end.get(), &child, sizeof child), static_cast<ssize_t>(sizeof child));
  kill(server, SIGKILL);
  int status = 0;
  waitpid(server, &status, 0);
  return child;
}

TEST(SpawnTest, AChildDiesWithAServerKilledOutright) {
  for (const bool caller_waits : {false, true}) {
    const pid_t child = SpawnFromAKilledServer(false, caller_waits);
    ASSERT_GT(child, 0);
    // With outlives_server false, the sleep must end soon after its server dies, whichever thread
    // made it.
    EXPECT_TRUE(EndsWithin(child, std::chrono::milliseconds(5000))) << caller_waits;
    // Kills the sleep if it still runs, so the test leaves no process behind.
    if (Runs(child)) kill(child, SIGKILL);  // started by this test
  }
}

TEST(SpawnTest, TheServerThatReplacesItOutlivesIt) {
  const pid_t child = SpawnFromAKilledServer(true);
  ASSERT_GT(child, 0);
  // A child meant to outlive the server still runs 300 ms after the server was killed.
  EXPECT_FALSE(EndsWithin(child, std::chrono::milliseconds(300)));
  kill(child, SIGKILL);  // started by this test
}

TEST(SpawnTest, AChildOutlivesTheThreadThatAskedForIt) {
  // The kernel's parent-death signal follows the thread that made a child:
  // a request thread that ends must not take its children along.
  Pipe out;
  ASSERT_TRUE(out.Open());
  const std::vector<std::string> argv = {"/bin/sleep", "60"};
  SpawnResult spawned;
  // The thread has ended by the time of the check. The child must still run, because Spawn made it
  // on its long-lived thread (caller_waits is false).
  std::thread asker([&] { spawned = Spawn(Request(argv, kNullInput, out.write_end.get())); });
  asker.join();
  ASSERT_EQ(spawned.error, 0);
  EXPECT_FALSE(EndsWithin(spawned.pid, std::chrono::milliseconds(300)));
  kill(spawned.pid, SIGKILL);
  int status = 0;
  ASSERT_TRUE(WaitReap(spawned.pid, &status));
  EXPECT_EQ(StatusToCode(status), -SIGKILL);
}

TEST(SpawnTest, AnIgnoredSignalStaysIgnoredOnlyWhenAsked) {
  struct sigaction ignore = {}, was = {};
  ignore.sa_handler = SIG_IGN;
  // SIGHUP is ignored in the test process for the whole loop and restored after it. The child
  // inherits it only as keep_ignored allows.
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &was), 0);
  // grep reads its own status file, so the SigIgn line shows the child's ignored signals.
  const std::vector<std::string> argv = {"/bin/grep", "SigIgn", "/proc/self/status"};
  // keep SIGHUP ignored, the server's replacement (posix_spawn) or a child
  // that dies with the server (made here): whether the child ignores it.
  for (const auto& [keep, outlives, ignored] :
       {std::tuple{true, true, true}, std::tuple{true, false, true}, std::tuple{false, true, false},
        std::tuple{false, false, false}}) {
    Pipe out;
    ASSERT_TRUE(out.Open());
    SpawnRequest request = Request(argv, kNullInput, out.write_end.get());
    if (keep) request.keep_ignored = {SIGHUP};
    request.outlives_server = outlives;
    const SpawnResult spawned = Spawn(request);
    ASSERT_EQ(spawned.error, 0);
    out.write_end.Reset();
    const std::string text = ReadAll(&out.read_end);
    int status = 0;
    ASSERT_TRUE(WaitReap(spawned.pid, &status));
    unsigned long long mask = 0;
    // SigIgn is a hex mask where signal n is bit n-1; SIGHUP is 1, so bit 0 (value 1) tells
    // whether it is ignored.
    ASSERT_EQ(sscanf(text.c_str(), "SigIgn:\t%llx", &mask), 1) << text;
    // The expected result equals `keep` in every row: both ways of spawning must honour
    // keep_ignored alike.
    EXPECT_EQ((mask & (1ULL << (SIGHUP - 1))) != 0, ignored) << keep << outlives << " " << text;
  }
  sigaction(SIGHUP, &was, nullptr);
}

TEST(SpawnTest, FailuresAreReportedAsBefore) {
  Pipe out;
  ASSERT_TRUE(out.Open());
  const std::vector<std::string> argv = {"/no/such/program"};
  SpawnResult spawned = Spawn(Request(argv, kNullInput, out.write_end.get()));
  EXPECT_EQ(spawned.error, ENOENT);
  EXPECT_EQ(spawned.pid, -1);
  const std::vector<std::string> here = {"/bin/true"};
  SpawnRequest request = Request(here, kNullInput, out.write_end.get());
  request.cwd = "/no/such/folder";
  spawned = Spawn(request);
  // A missing working folder also fails with ENOENT and no pid.
  EXPECT_EQ(spawned.error, ENOENT);
  EXPECT_EQ(spawned.pid, -1);
  const std::vector<std::string> folder = {"/tmp"};  // not executable
  spawned = Spawn(Request(folder, kNullInput, out.write_end.get()));
  // A directory run as a program fails with EACCES.
  EXPECT_EQ(spawned.error, EACCES);
}

#endif  // __linux__

TEST(SpawnTest, ReleasedDescriptorStaysOpen) {
  Pipe pipe;
  ASSERT_TRUE(pipe.Open());
  // After Release, read_end owns nothing, so the Reset below closes nothing. The descriptor stays
  // open and close-on-exec from Open, and the test closes it itself.
  const int fd = pipe.read_end.Release();
  EXPECT_FALSE(pipe.read_end.valid());
  pipe.read_end.Reset();
  EXPECT_GE(fcntl(fd, F_GETFD), 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
}

}  // namespace
}  // namespace quillon::proc

#include "core/proc/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/testing/scratch_dir.h"

namespace quillon::proc {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

ProcessOutcome Sh(const std::string& script, milliseconds timeout = milliseconds(10000)) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.timeout = timeout;
  return RunProcess(spec);
}

// The run of `spec` and how long it took.
ProcessOutcome TimedRun(const ProcessSpec& spec, Clock::duration* took) {
  const auto start = Clock::now();
  ProcessOutcome o = RunProcess(spec);
  *took = Clock::now() - start;
  return o;
}

// True once process `pid` is no longer running (gone, or ended and not yet
// reaped) within two seconds.
bool Stops(pid_t pid) {
  const auto deadline = Clock::now() + milliseconds(2000);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() &&
        (line[close + 2] == 'Z' || line[close + 2] == 'X')) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// The child runs with the data limit asked for (dash's `ulimit -d` says
// it in KiB), and one that grows past it fails (dash cannot keep 100 MB
// of a command's output); this process keeps its own limit.
TEST(SubprocessTest, DataLimitBindsTheChildOnly) {
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &before), 0);
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "ulimit -d"};
  spec.data_limit = 32ULL << 20;
  ProcessOutcome o = RunProcess(spec);
  ASSERT_EQ(o.kind, ProcessOutcome::Kind::kExited) << o.error;
  EXPECT_EQ(o.out, "32768\n");
  const std::string grow = "x=$(head -c 100000000 /dev/zero | tr '\\0' a); echo ${#x}";
  spec.argv = {"/bin/sh", "-c", grow};
  o = RunProcess(spec);
  ASSERT_EQ(o.kind, ProcessOutcome::Kind::kExited) << o.error;
  EXPECT_NE(o.code, 0);
  EXPECT_EQ(o.out, "");
  // The same child without the limit keeps it all.
  spec.data_limit = 0;
  o = RunProcess(spec);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "100000000\n");
  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

// What this process has as data now (VmData, bytes): a limit of ours set
// below it would fail our own next mapping (an address sanitizer's shadow
// alone counts terabytes), so a test's limits are set above it.
unsigned long long OwnDataBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A limit past the one the server runs under (a helper process made to run
// under its own data and 64 MiB more) is lowered to it, never refused (nor
// raised, which only a privileged process could for the hard one, and which
// for the soft one would give a read more than the server's other
// children): whether the server's hard limit or only its soft one is low.
TEST(SubprocessTest, DataLimitPastTheServersOwnKeepsTheServersOwn) {
  for (const bool hard_too : {true, false}) {
    const pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      const unsigned long long own = ((OwnDataBytes() >> 20) + 64) << 20;
      struct rlimit low = {own, hard_too ? own : RLIM_INFINITY};
      if (setrlimit(RLIMIT_DATA, &low) != 0) _exit(2);
      if (ChildDataLimit(own + (1ULL << 30)) != own || ChildDataLimit(16ULL << 20) != 16ULL << 20) {
        _exit(3);
      }
      ProcessSpec spec;
      spec.argv = {"/bin/sh", "-c", "ulimit -S -d; ulimit -H -d"};
      spec.data_limit = own + (1ULL << 30);
      const std::string kib = std::to_string(own >> 10) + "\n";
      ProcessOutcome o = RunProcess(spec);
      if (o.code != 0 || o.out != kib + kib) _exit(4);
      spec.data_limit = 16ULL << 20;  // below it: as asked
      o = RunProcess(spec);
      _exit(o.code == 0 && o.out == "16384\n16384\n" ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (hard_too ? "hard and soft" : "soft only");
  }
}

TEST(SubprocessTest, MemTotalIsReadInKiB) {
  EXPECT_EQ(MemTotalBytes("MemTotal:       24729976 kB\nMemFree: 1 kB\n"), 24729976ULL * 1024);
  EXPECT_EQ(MemTotalBytes("MemFree: 1 kB\nMemTotal: 2048 kB"), 2048ULL * 1024);
  EXPECT_EQ(MemTotalBytes("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(MemTotalBytes("MemTotal: x kB\n"), std::nullopt);
  EXPECT_EQ(MemTotalBytes("MemTotal: 12 MB\n"), std::nullopt);
  EXPECT_EQ(MemTotalBytes("MemTotal: 9999999999999999999 kB\n"), std::nullopt);
  EXPECT_EQ(MemTotalBytes(""), std::nullopt);
  const std::optional<unsigned long long> here = PhysicalMemoryBytes();
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0ULL);
}

TEST(SubprocessTest, ExitCodesAndStreams) {
  struct Case {
    const char* script;
    int code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"printf 'hello\\n'", 0, "hello\n", ""},
      {"printf 'oops' >&2; exit 1", 1, "", "oops"},
      {"printf a; printf b >&2; exit 42", 42, "a", "b"},
      {"kill -TERM $$", -15, "", ""},
      {"kill -KILL $$", -9, "", ""},
      {"cat", 0, "", ""},  // stdin is /dev/null, so cat ends at once
  };
  for (const Case& c : cases) {
    const ProcessOutcome o = Sh(c.script);
    EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited) << c.script;
    EXPECT_EQ(o.code, c.code) << c.script;
    EXPECT_EQ(o.out, c.out) << c.script;
    EXPECT_EQ(o.err, c.err) << c.script;
  }
}

// A child that opens its own standard output or error again (a link to
// /proc/self/fd/1 in a repository it reads) and reads it: through a pipe it
// waits on itself until the limit; through a socket the open fails at once.
TEST(SubprocessTest, OutputThroughSocketsCannotBeOpenedAgainByTheChild) {
  for (const char* fd : {"1", "2"}) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", std::string("read x </proc/self/fd/") + fd + "; echo done"};
    spec.timeout = milliseconds(800);
    spec.kill_grace = milliseconds(100);
    ProcessOutcome o = RunProcess(spec);
    EXPECT_EQ(o.kind, ProcessOutcome::Kind::kTimedOut) << fd;
    spec.output_through_sockets = true;
    spec.timeout = milliseconds(30000);
    o = RunProcess(spec);
    EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited) << fd;
    EXPECT_EQ(o.out, "done\n") << fd;
  }
  // Read as a pipe is: both streams, to the end, and the exit code.
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "head -c 300000 /dev/zero; echo err >&2; exit 3"};
  spec.output_through_sockets = true;
  const ProcessOutcome o = RunProcess(spec);
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited);
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.out.size(), 300000u);
  EXPECT_EQ(o.err, "err\n");
}

TEST(SubprocessTest, MissingProgram) {
  ProcessSpec spec;
  spec.argv = {"quillon-no-such-program-xyz"};
  const ProcessOutcome o = RunProcess(spec);
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kSpawnFailed);
  EXPECT_EQ(o.spawn_errno, ENOENT);
  EXPECT_NE(o.error.find("quillon-no-such-program-xyz"), std::string::npos);
}

TEST(SubprocessTest, NulInArgumentsFolderOrEnvironmentIsRefused) {
  test::ScratchDir d;
  d.MakeDir("sub");
  const std::string marker = d.Sub("ran");
  const auto spec = [](std::string script, std::string cwd, std::vector<std::string> env) {
    ProcessSpec s;
    s.argv = {"/bin/sh", "-c", std::move(script)};
    s.cwd = std::move(cwd);
    s.env = std::move(env);
    return s;
  };
  struct Case {
    const char* name;
    ProcessSpec spec;
  };
  // Cut at the NUL, each would still run and leave the marker behind.
  const Case cases[] = {
      {"argument", spec("touch " + marker + std::string("\0; false", 8), "", {})},
      {"folder", spec("touch ../ran", d.Sub("sub") + std::string("\0x", 2), {})},
      {"environment",
       spec("touch " + marker, "", {"PATH=/usr/bin:/bin", std::string("A=1\0B=2", 7)})},
  };
  for (const Case& c : cases) {
    const ProcessOutcome o = RunProcess(c.spec);
    EXPECT_EQ(o.kind, ProcessOutcome::Kind::kSpawnFailed) << c.name;
    EXPECT_EQ(o.spawn_errno, EINVAL) << c.name;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
  }
}

TEST(SubprocessTest, TimeoutKillsWholeGroupAtTheLimit) {
  test::ScratchDir d;
  const std::string marker = d.Sub("survived");
  const auto start = Clock::now();
  // The grandchild would create the marker if it outlived the kill.
  const ProcessOutcome o =
      Sh("(sleep 1; touch '" + marker + "') & echo partial; sleep 30", milliseconds(300));
  const auto took = Clock::now() - start;
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kTimedOut);
  EXPECT_EQ(o.code, -1);
  EXPECT_TRUE(o.out.empty());
  EXPECT_LT(took, milliseconds(2000));
  usleep(1500 * 1000);
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "grandchild outlived the time-out";
}

TEST(SubprocessTest, TimeoutAsksTheGroupToEndBeforeKilling) {
  test::ScratchDir d;
  const std::string marker = d.Sub("cleaned");
  ProcessSpec spec;
  // The child cleans up on SIGTERM (as git removes index.lock).
  spec.argv = {"/bin/sh", "-c",
               "trap 'echo yes > \"" + marker + "\"; exit 3' TERM; sleep 30 & wait"};
  spec.timeout = milliseconds(200);
  spec.kill_grace = milliseconds(3000);
  const auto start = Clock::now();
  const ProcessOutcome o = RunProcess(spec);
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kTimedOut);
  EXPECT_LT(Clock::now() - start, milliseconds(2500)) << "waited the whole grace";
  EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "no SIGTERM before the end";
}

TEST(SubprocessTest, TimeoutKillsWhatIgnoresTermAfterTheGrace) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 30"};
  spec.timeout = milliseconds(200);
  spec.kill_grace = milliseconds(300);
  Clock::duration took;
  const ProcessOutcome o = TimedRun(spec, &took);
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kTimedOut);
  // The waits are timed in whole milliseconds (poll): the run may end up
  // to one of them before this test's own clock says 500 ms passed.
  EXPECT_GE(took, milliseconds(499));
  EXPECT_LT(took, milliseconds(3000));
}

TEST(SubprocessTest, GrandchildHoldingPipesDoesNotDelayPastLimit) {
  const auto start = Clock::now();
  const ProcessOutcome o = Sh("sleep 30 & echo done", milliseconds(400));
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited);  // the child itself finished
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "done\n");
}

// The child ends while what it left in its group holds the output: past
// the leftover grace the group is ended (after the kill grace for one that
// ignores SIGTERM), and the run reports the child's own exit status, the
// child having been kept unreaped until then.
TEST(SubprocessTest, LeftoversAreEndedAndTheChildsOwnStatusKept) {
  test::ScratchDir dir;
  struct Case {
    const char* leftover;
    milliseconds at_least;
  };
  const Case cases[] = {
      {"sleep 30", milliseconds(100)},
      {"sh -c \"trap '' TERM; exec sleep 30\"", milliseconds(400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leftover);
    const std::string pidfile = dir.Sub("left.pid");
    std::filesystem::remove(pidfile);
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c",
                 std::string(c.leftover) + " & echo $! > '" + pidfile + "'; echo done; exit 7"};
    spec.timeout = milliseconds(10000);
    spec.leftover_grace = milliseconds(100);
    spec.kill_grace = milliseconds(300);
    Clock::duration took;
    const ProcessOutcome o = TimedRun(spec, &took);
    EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited);
    EXPECT_EQ(o.code, 7);
    EXPECT_EQ(o.out, "done\n");
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, milliseconds(3000));
    std::ifstream in(pidfile);
    pid_t left = 0;
    ASSERT_TRUE(in >> left);
    // Ended (a signal takes a moment to end it) and, as an orphan, not ours
    // to reap: it stops running.
    EXPECT_TRUE(Stops(left)) << c.leftover;
  }
}

TEST(SubprocessTest, LargeOutputOnBothStreamsDoesNotStall) {
  const ProcessOutcome o =
      Sh("head -c 2000000 /dev/zero | tr '\\0' a; head -c 2000000 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited);
  EXPECT_EQ(o.out.size(), 2000000u);
  EXPECT_EQ(o.err.size(), 2000000u);
}

// The most this process has held in memory since the last ResetPeak.
long long PeakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(SubprocessTest, HundredsOfMegabytesOfOutputCostOnlyTheBudget) {
  ResetPeak();
  const long long before = PeakKb();
  ASSERT_GT(before, 0);
  const ProcessOutcome o = Sh("head -c 300000000 /dev/zero; echo done >&2");
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited);
  EXPECT_EQ(o.code, 0);  // drained to its end: the child never blocked
  EXPECT_EQ(o.out, std::string(kDefaultOutput.bytes, '\0'));
  EXPECT_TRUE(o.out_cut);
  EXPECT_EQ(o.err, "done\n");
  EXPECT_FALSE(o.err_cut);
  EXPECT_LT(PeakKb() - before, 32 * 1024) << "kB more at the peak";
}

TEST(SubprocessTest, EachStreamKeepsItsStartOrItsEnd) {
  struct Case {
    OutputBudget out_budget, err_budget;
    const char* out;
    const char* err;
    bool out_cut, err_cut;
  };
  using Keep = OutputBudget::Keep;
  const Case cases[] = {
      {{4}, {4, Keep::kTail}, "0123", "ghij", true, true},
      {{4, Keep::kTail}, {4}, "6789", "abcd", true, true},
      {{10}, {10, Keep::kTail}, "0123456789", "abcdefghij", false, false},
      {{0}, {0}, "", "", true, true},
  };
  for (const Case& c : cases) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "printf 0123; printf 456789; printf abcdefghij >&2"};
    spec.out_budget = c.out_budget;
    spec.err_budget = c.err_budget;
    const ProcessOutcome o = RunProcess(spec);
    EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out_cut, c.out_cut) << c.out;
    EXPECT_EQ(o.err_cut, c.err_cut) << c.err;
  }
}

TEST(SubprocessTest, ABudgetThatEndsTheRunStopsAWriterThatNeverEnds) {
  ProcessSpec spec;
  spec.argv = {"yes", "flood"};
  spec.timeout = milliseconds(20000);
  spec.out_budget = {1 << 20, OutputBudget::Keep::kHead, OutputBudget::Past::kEnd};
  const auto start = Clock::now();
  const ProcessOutcome o = RunProcess(spec);
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  EXPECT_EQ(o.kind, ProcessOutcome::Kind::kExited);
  EXPECT_EQ(o.code, -SIGTERM);
  EXPECT_TRUE(o.out_cut);
  EXPECT_EQ(o.out.size(), 1u << 20);
  EXPECT_EQ(o.out.substr(0, 12), "flood\nflood\n");
}

TEST(SubprocessTest, WorkingFolderAndEnvironment) {
  test::ScratchDir d;
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "pwd; printf '%s' \"$QUILLON_PROBE\""};
  spec.cwd = d.path();
  spec.env = EnvironmentWith({"QUILLON_PROBE=set here"});
  const ProcessOutcome o = RunProcess(spec);
  EXPECT_EQ(o.out, d.path() + "\nset here");
}

TEST(SubprocessTest, OwnSessionAndNoInheritedDescriptors) {
  const int leaked = open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 0);
  const ProcessOutcome o = Sh("test -e /proc/self/fd/" + std::to_string(leaked) +
                              " && echo leaked; ps -o sid= -p $$ | tr -d ' '; echo $$");
  close(leaked);
  EXPECT_EQ(o.out.find("leaked"), std::string::npos);
  // The session id equals the child's own pid: it leads a new session.
  const size_t nl = o.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << o.out;
  EXPECT_EQ(o.out.substr(0, nl) + "\n", o.out.substr(nl + 1)) << o.out;
}

TEST(SubprocessTest, EnvironmentWithReplaces) {
  setenv("QUILLON_ENV_TEST", "old", 1);
  const auto env = EnvironmentWith({"QUILLON_ENV_TEST=new"});
  int hits = 0;
  for (const auto& e : env) {
    if (e.rfind("QUILLON_ENV_TEST=", 0) == 0) {
      ++hits;
      EXPECT_EQ(e, "QUILLON_ENV_TEST=new");
    }
  }
  EXPECT_EQ(hits, 1);
  unsetenv("QUILLON_ENV_TEST");
}

}  // namespace
}  // namespace quillon::proc

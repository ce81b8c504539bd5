#include "core/proc/program_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/proc/program_roots.h"
#include "core/proc/spawn.h"
#include "core/testing/proc_wait.h"

namespace quillon::proc {
namespace {

using std::chrono::milliseconds;

using test::EndsWithin;
using test::Runs;

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A keeper (KeeperMain in a forked child of this test) running `script`
// under /bin/sh; the script prints the number of the process that must be
// found on its standard output.
struct Kept {
  pid_t keeper = -1;
  Pipe reports;
  Pipe out;

  explicit Kept(const std::string& script) {
    EXPECT_TRUE(reports.Open());
    EXPECT_TRUE(out.Open());
    keeper = fork();
    if (keeper == 0) {
      dup2(out.write_end.get(), 1);
      dup2(reports.write_end.get(), 3);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      for (int fd = 4; fd < 1024; ++fd) close(fd);
      std::string a0 = "keeper", a1 = "/bin/sh", a2 = "-c", a3 = script;
      char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
      _exit(KeeperMain(4, argv));
    }
    reports.write_end.Reset();
    out.write_end.Reset();
  }

  ~Kept() {
    if (keeper > 0) {
      // Whatever is left is the test's own: ended here.
      SeenProcesses seen;
      SignalTree(keeper, false, SIGKILL, true, &seen);
      kill(keeper, SIGKILL);
      waitpid(keeper, nullptr, 0);
    }
  }

  std::set<pid_t> Found() {
    std::set<pid_t> found;
    WalkTree(keeper, false, [&](pid_t pid, int, unsigned long long) { found.insert(pid); });
    return found;
  }
};

// Each leaves a process outside its group and session, its leader ended
// (or not), and prints that process's number.
const char* const kShapes[] = {
    // setsid after the leader ended
    R"(sh -c 'sleep 0.2; exec setsid sh -c "echo \$\$; exec sleep 60"' & exit 0)",
    // a double fork
    R"(sh -c 'setsid sh -c "echo \$\$; exec sleep 60" & exit 0'; exec sleep 60)",
    // a relay of ten processes each starting the next and ending
    (R"(relay() { if [ $1 -eq 0 ]; then exec setsid sh -c 'echo $$; exec sleep 60'; )"
     R"(else (relay $(($1 - 1)) &); fi; }; relay 10 & exit 0)"),
};

TEST(ProgramTreeTest, WhatAProgramStartedIsFoundThroughItsKeeperAndEnded) {
  for (const char* shape : kShapes) {
    Kept kept(shape);
    const std::string first = ReadLine(kept.reports.read_end.get());
    ASSERT_EQ(first.rfind("pid ", 0), 0u) << first;
    const pid_t stray = static_cast<pid_t>(std::stol(ReadLine(kept.out.read_end.get())));
    ASSERT_GT(stray, 0) << shape;
    // It is where it stays: a session of its own, handed to the keeper.
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
    while (getsid(stray) != stray && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(kept.Found().count(stray), 1u) << shape;
    EndTrees([&](int sig, bool again,
                 SeenProcesses* seen) { return SignalTree(kept.keeper, false, sig, again, seen); },
             milliseconds(500), milliseconds(20), milliseconds(1000));
    EXPECT_TRUE(EndsWithin(stray, milliseconds(3000))) << shape;
    EXPECT_TRUE(kept.Found().empty()) << shape;
    // Nothing left: the keeper told the first process's end and ended.
    int status = 0;
    ASSERT_EQ(waitpid(kept.keeper, &status, 0), kept.keeper);
    kept.keeper = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shape;
  }
}

// A process whose first thread ended while another runs on reads as a
// zombie in /proc, yet it runs: found, and ended.
TEST(ProgramTreeTest, AProcessWhoseFirstThreadEndedIsStillFoundAndEnded) {
  Kept kept(
      "python3 -c 'import ctypes, threading, time\n"
      "threading.Thread(target=time.sleep, args=(60,)).start()\n"
      "ctypes.CDLL(None).pthread_exit(None)' & echo $!; exec sleep 60");
  const pid_t stray = static_cast<pid_t>(std::stol(ReadLine(kept.out.read_end.get())));
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  while (Runs(stray) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(Runs(stray));     // its first thread is a zombie
  ASSERT_EQ(kill(stray, 0), 0);  // yet it runs
  EXPECT_EQ(kept.Found().count(stray), 1u);
  EndTrees([&](int sig, bool again,
               SeenProcesses* seen) { return SignalTree(kept.keeper, false, sig, again, seen); },
           milliseconds(200), milliseconds(20), milliseconds(1000));
  EXPECT_TRUE(kept.Found().empty());
}

pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return -1;
  return static_cast<pid_t>(std::atol(text.c_str() + close + 4));
}

// A process is visited after its children: signalled first, it could end
// before they were proven, and where no keeper is their subreaper (a
// program started without one) they would go to init, out of reach.
TEST(ProgramTreeTest, EachProcessIsVisitedAfterItsChildren) {
  Kept kept("sh -c 'sleep 60 & sleep 60 & wait' & sh -c 'sleep 60 & wait' & echo ready; wait");
  ASSERT_EQ(ReadLine(kept.out.read_end.get()), "ready");
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  while (kept.Found().size() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::vector<pid_t> order;
  WalkTree(kept.keeper, false, [&](pid_t pid, int, unsigned long long) { order.push_back(pid); });
  ASSERT_EQ(order.size(), 6u);
  size_t pairs = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const pid_t parent = ParentOf(order[i]);
    for (size_t j = 0; j < order.size(); ++j) {
      if (order[j] != parent) continue;
      ++pairs;
      EXPECT_LT(i, j) << order[i] << " is a child of " << parent;
    }
  }
  EXPECT_EQ(pairs, 5u);  // all but the first process have their parent in the tree
}

// A parent is signalled before its children, once the walk is done: a
// shell whose child ended before its own TERM came went on to its next
// command. Here the shell's first child is met first, then other
// processes (a hundred; more than a walk holds descriptors for, one of
// them a process whose first thread ended, signalled through a descriptor
// taken again), then the shell.
TEST(ProgramTreeTest, AParentIsSignalledBeforeItsChildren) {
  struct Case {
    size_t others;
    bool first_thread_ended;
  };
  for (const Case& c : {Case{100, false}, Case{3 * kSignalBatch, true}}) {
    std::string script = "sleep 60 & first=$!; i=0; while [ $i -lt " + std::to_string(c.others) +
                         " ]; do sleep 60 & i=$((i + 1)); done; ";
    // The last of them says it is ready: whatever started it is gone.
    script += c.first_thread_ended ? "python3 -c 'import ctypes, threading, time\n"
                                     "threading.Thread(target=time.sleep, args=(60,)).start()\n"
                                     "print(\"ready\", flush=True)\n"
                                     "ctypes.CDLL(None).pthread_exit(None)' & "
                                   : "echo ready; ";
    script += "wait $first; echo went-on";
    Kept kept(script);
    ASSERT_EQ(ReadLine(kept.out.read_end.get()), "ready");
    const size_t all = c.others + (c.first_thread_ended ? 3 : 2);
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
    while (kept.Found().size() != all && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(kept.Found().size(), all) << c.others;
    SeenProcesses seen;
    EXPECT_EQ(SignalTree(kept.keeper, false, SIGTERM, true, &seen).found, all) << c.others;
    // The keeper ends with the last of them and the output closes.
    std::string rest;
    char chunk[256];
    pollfd out{kept.out.read_end.get(), POLLIN, 0};
    while (poll(&out, 1, 5000) == 1) {
      const ssize_t n = read(out.fd, chunk, sizeof chunk);
      if (n <= 0) break;
      rest.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(rest, "") << c.others;
    // The last may close its output just before it has ended.
    const auto ended = std::chrono::steady_clock::now() + milliseconds(5000);
    while (!kept.Found().empty() && std::chrono::steady_clock::now() < ended) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(kept.Found().empty()) << c.others;
  }
}

// A chain deeper than a walk follows, as the walks see it: each SIGKILL
// walk finds one part of it (a new process), which the next walk still
// finds while it dies; only then is the part below it reached. The kill
// goes on as long as new parts turn up, however long the chain.
TEST(ProgramTreeTest, AChainDeeperThanAWalkIsKilledToItsEnd) {
  constexpr int kParts = 60;
  int part = 1;
  bool dying = false;
  int killed = 0;
  const TreePass pass = [&](int sig, bool, SeenProcesses* seen) {
    WalkCount count;
    if (part > kParts) return count;
    count.found = 1;
    count.fresh = seen->insert({static_cast<pid_t>(part), 1}).second ? 1 : 0;
    if (sig != SIGKILL) return count;
    if (!dying) {
      dying = true;
      ++killed;
    } else {
      dying = false;
      ++part;  // it ended: the part below it is the keeper's now
    }
    return count;
  };
  // Every part takes two walks, at least 5 ms apart: longer in all than
  // the wait, which only a walk that finds nothing new uses up.
  EndTrees(pass, milliseconds(0), milliseconds(1), milliseconds(500));
  EXPECT_EQ(killed, kParts);
}

TEST(ProgramTreeTest, TheKeeperReportsTheFirstProcessExitCode) {
  for (const auto& [script, line] : std::vector<std::pair<std::string, std::string>>{
           {"exit 3", "exit 3"}, {"kill -9 $$", "exit -9"}, {"true", "exit 0"}}) {
    Kept kept(script);
    EXPECT_EQ(ReadLine(kept.reports.read_end.get()).rfind("pid ", 0), 0u);
    EXPECT_EQ(ReadLine(kept.reports.read_end.get()), line);
    EXPECT_EQ(ReadLine(kept.reports.read_end.get()), "");  // ended: the pipe closed
  }
}

TEST(ProgramTreeTest, AProgramThatCannotStartIsReported) {
  Pipe reports;
  ASSERT_TRUE(reports.Open());
  const pid_t keeper = fork();
  if (keeper == 0) {
    dup2(reports.write_end.get(), 3);
    std::string a0 = "keeper", a1 = "/nonexistent/program";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    _exit(KeeperMain(2, argv));
  }
  reports.write_end.Reset();
  EXPECT_EQ(ReadLine(reports.read_end.get()), "fail " + std::to_string(ENOENT));
  int status = 0;
  ASSERT_EQ(waitpid(keeper, &status, 0), keeper);
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(ProgramTreeTest, OnItsDeathSignalTheKeeperKillsAllOfItsProgram) {
  // Even what ignores SIGTERM, and what left the session.
  Kept kept("trap '' TERM; setsid sh -c 'trap \"\" TERM; echo $$; exec sleep 60' & exec sleep 60");
  const pid_t stray = static_cast<pid_t>(std::stol(ReadLine(kept.out.read_end.get())));
  ASSERT_EQ(kept.Found().count(stray), 1u);
  kill(kept.keeper, KeeperDeathSignal());
  EXPECT_TRUE(EndsWithin(stray, milliseconds(3000)));
  int status = 0;
  ASSERT_EQ(waitpid(kept.keeper, &status, 0), kept.keeper);
  kept.keeper = -1;
}

TEST(ProgramTreeTest, AProcessThatIsNotTheKeepersIsNeverFound) {
  Kept kept("exec sleep 60");
  ASSERT_EQ(ReadLine(kept.reports.read_end.get()).rfind("pid ", 0), 0u);
  // A child of this test, not of the keeper.
  const pid_t other = fork();
  if (other == 0) {
    pause();
    _exit(0);
  }
  const std::set<pid_t> found = kept.Found();
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(found.count(other), 0u);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace quillon::proc

namespace quillon::proc {
namespace {

// Where no keeper can run, the program is the root itself: ended with what
// descends from it while it runs, then reaped through the registry once.
TEST(ProgramRootsTest, WithoutAKeeperTheProgramAndItsDescendantsAreEnded) {
  Pipe out;
  ASSERT_TRUE(out.Open());
  const std::vector<std::string> argv = {
      "/bin/sh", "-c",
      "trap '' TERM; setsid sh -c 'trap \"\" TERM; echo $$; exec sleep 60' & "
      "exec sleep 60"};
  ProgramRequest request;
  request.argv = &argv;
  request.stdout_fd = out.write_end.get();
  request.stderr_fd = out.write_end.get();
  ProgramStart started = ProgramRoots::Process().Start(request);
  out.write_end.Reset();
  ASSERT_EQ(started.error, 0);
  EXPECT_FALSE(started.kept);
  EXPECT_EQ(started.root, started.pid);
  const pid_t stray = static_cast<pid_t>(std::stol(ReadLine(out.read_end.get())));
  ProgramRoots::Process().End({started.root}, milliseconds(200), milliseconds(20),
                              milliseconds(1000));
  EXPECT_TRUE(EndsWithin(stray, milliseconds(3000)));
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(started.root), &info, WEXITED | WNOWAIT), 0);
  int status = 0;
  ASSERT_TRUE(ProgramRoots::Process().TryReap(started.root, &status));
  EXPECT_EQ(StatusToCode(status), -SIGKILL);
  EXPECT_FALSE(ProgramRoots::Process().TryReap(started.root, &status));
  // Reaped: its number is not signalled again.
  SeenProcesses seen;
  EXPECT_EQ(ProgramRoots::Process().Signal({started.root}, 0, false, &seen).found, 0u);
}

}  // namespace
}  // namespace quillon::proc

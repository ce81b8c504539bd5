#include "core/console/restart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/testing/scratch_dir.h"

namespace quillon::console {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

system_clock::time_point At(long long seconds, long long micros) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::microseconds(micros)));
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UtcIsoTime, FractionOnlyWhenThereIsOne) {
  // 2025-01-02T03:04:05Z
  EXPECT_EQ(UtcIsoTime(At(1735787045, 0)), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(UtcIsoTime(At(1735787045, 120)), "2025-01-02T03:04:05.000120+00:00");
}

TEST(RestartMarker, OneLineObjectWrittenIntoTheConfigFolder) {
  EXPECT_EQ(RestartMarkerJson(4242, At(1735787045, 500000)),
            "{\"pid\": 4242, \"time\": \"2025-01-02T03:04:05.500000+00:00\"}");
  test::ScratchDir dir;
  dir.Write("restart_marker.json", "something much longer than the new marker");
  ASSERT_TRUE(WriteRestartMarker(dir.path(), 7, At(1735787045, 0)).ok());
  EXPECT_EQ(Slurp(dir.Sub("restart_marker.json")),
            "{\"pid\": 7, \"time\": \"2025-01-02T03:04:05+00:00\"}");
  EXPECT_FALSE(WriteRestartMarker(dir.Sub("missing"), 7, At(0, 0)).ok());
}

class FakeLauncher : public Launcher {
 public:
  Result<int> start_result = 1234;
  std::optional<int> ended;
  int starts = 0;
  milliseconds waited{0};
  Result<int> Start(const ServerLaunch&) override {
    ++starts;
    return start_result;
  }
  std::optional<int> EndedWithin(int, milliseconds settle) override {
    waited = settle;
    return ended;
  }
};

TEST(LaunchReplacement, StartsWhenTheScriptExistsAndTheChildKeepsRunning) {
  test::ScratchDir dir;
  dir.Write("quillon_server.py", "");
  ServerLaunch launch{
      "/usr/bin/python3", dir.Sub("quillon_server.py"), dir.Sub("server.log"), "", {}};
  FakeLauncher launcher;
  Result<int> pid = LaunchReplacement(launch, launcher, milliseconds(300));
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(*pid, 1234);
  EXPECT_EQ(launcher.waited, milliseconds(300));
}

TEST(LaunchReplacement, RefusesEveryKindOfFailedStart) {
  test::ScratchDir dir;
  dir.Write("quillon_server.py", "");
  ServerLaunch missing{"/usr/bin/python3", dir.Sub("nope.py"), dir.Sub("server.log"), "", {}};
  FakeLauncher launcher;
  Result<int> r = LaunchReplacement(missing, launcher, milliseconds(1));
  EXPECT_EQ(r.status().message(), "Server script not found: " + dir.Sub("nope.py"));
  EXPECT_EQ(launcher.starts, 0);

  ServerLaunch good{
      "/usr/bin/python3", dir.Sub("quillon_server.py"), dir.Sub("server.log"), "", {}};
  launcher.start_result = Status::IoError("[Errno 2] No such file or directory: '/x'", 2);
  EXPECT_EQ(LaunchReplacement(good, launcher, milliseconds(1)).status().message(),
            "[Errno 2] No such file or directory: '/x'");

  launcher.start_result = 99;
  launcher.ended = 1;
  EXPECT_EQ(LaunchReplacement(good, launcher, milliseconds(1)).status().message(),
            "The new server process ended at once (exit status 1); see server.log");
}

// The real launcher, on /bin/sh standing in for the interpreter.
TEST(PosixLauncher, ChildGetsItsOwnSessionTheLogAndOnlyStandardDescriptors) {
  test::ScratchDir dir;
  dir.Write("server.log", "before\n");
  dir.Write("probe.sh",
            "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$ var=$QUILLON_PORT\"\n"
            "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo\n"
            "echo to-stderr >&2\n");
  PosixLauncher launcher;
  ServerLaunch launch{"/bin/sh",
                      dir.Sub("probe.sh"),
                      dir.Sub("server.log"),
                      dir.path(),
                      {"PATH=/usr/bin:/bin", "QUILLON_PORT=8080"}};
  Result<int> pid = launcher.Start(launch);
  ASSERT_TRUE(pid.ok()) << pid.status().message();
  std::optional<int> code = launcher.EndedWithin(*pid, milliseconds(10000));
  ASSERT_EQ(code, 0);
  const std::string log = Slurp(dir.Sub("server.log"));
  EXPECT_EQ(log.rfind("before\n", 0), 0u) << log;  // appended, not replaced
  EXPECT_NE(log.find("sid=" + std::to_string(*pid) + " pid=" + std::to_string(*pid) + " var=8080"),
            std::string::npos)
      << log;
  // 0, 1, 2 and the descriptor `ls` itself opens to read the folder.
  EXPECT_NE(log.find("\n0 1 2 3 \n"), std::string::npos) << log;
  EXPECT_NE(log.find("to-stderr\n"), std::string::npos) << log;
}

// A server started ignoring a signal that would end it (nohup: SIGHUP; a
// background job: SIGINT) is replaced by one that ignores it too; one this
// server handles has its default action there.
TEST(PosixLauncher, TheReplacementIgnoresWhatThisServerIgnores) {
  struct Case {
    int ignored;
    int handled;
  };
  for (const Case c : {Case{SIGHUP, SIGTERM}, Case{SIGINT, SIGHUP}, Case{SIGTERM, SIGINT}}) {
    test::ScratchDir dir;
    dir.Write("server.log", "");
    dir.Write("probe.sh", "grep SigIgn /proc/$$/status\n");
    struct sigaction ignore = {}, handle = {}, was_ignored = {}, was_handled = {};
    ignore.sa_handler = SIG_IGN;
    handle.sa_handler = +[](int) {};
    ASSERT_EQ(sigaction(c.ignored, &ignore, &was_ignored), 0);
    ASSERT_EQ(sigaction(c.handled, &handle, &was_handled), 0);
    PosixLauncher launcher;
    Result<int> pid = launcher.Start({"/bin/sh",
                                      dir.Sub("probe.sh"),
                                      dir.Sub("server.log"),
                                      dir.path(),
                                      {"PATH=/usr/bin:/bin"}});
    sigaction(c.ignored, &was_ignored, nullptr);
    sigaction(c.handled, &was_handled, nullptr);
    ASSERT_TRUE(pid.ok()) << pid.status().message();
    ASSERT_EQ(launcher.EndedWithin(*pid, milliseconds(10000)), 0);
    const std::string log = Slurp(dir.Sub("server.log"));
    unsigned long long mask = 0;
    ASSERT_EQ(sscanf(log.c_str(), "SigIgn:\t%llx", &mask), 1) << log;
    EXPECT_NE(mask & (1ULL << (c.ignored - 1)), 0u) << c.ignored << " " << log;
    EXPECT_EQ(mask & (1ULL << (c.handled - 1)), 0u) << c.handled << " " << log;
  }
}

TEST(PosixLauncher, ReportsAnInterpreterThatCannotRunAndAnUnopenableLog) {
  test::ScratchDir dir;
  PosixLauncher launcher;
  ServerLaunch bad{dir.Sub("no-python"), "x.py", dir.Sub("server.log"), "", {}};
  Result<int> r = launcher.Start(bad);
  EXPECT_EQ(r.status().message(),
            "[Errno 2] No such file or directory: '" + dir.Sub("no-python") + "'");

  ASSERT_EQ(mkdir(dir.Sub("log-folder").c_str(), 0700), 0);
  ServerLaunch folder{"/bin/sh", "x.py", dir.Sub("log-folder"), "", {}};
  EXPECT_EQ(launcher.Start(folder).status().message(),
            "[Errno 21] Is a directory: '" + dir.Sub("log-folder") + "'");
}

// A FIFO (with or without a reader), a link or a device in place of the
// log fails the start at once: the new server never blocks on it or writes
// there.
TEST(PosixLauncher, RefusesALogThatIsNotARegularFileWithoutBlocking) {
  test::ScratchDir dir;
  dir.Write("target.log", "kept\n");
  PosixLauncher launcher;
  ASSERT_EQ(mkfifo(dir.Sub("fifo.log").c_str(), 0600), 0);
  dir.Link(dir.Sub("target.log"), "link.log");
  dir.Link("/dev/null", "device.log");
  for (const char* name : {"fifo.log", "link.log", "device.log"}) {
    ServerLaunch launch{"/bin/sh", "x.sh", dir.Sub(name), "", {}};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(launcher.Start(launch).status().message(),
              "The server log is not a regular file: '" + dir.Sub(name) + "'");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << name;
  }
  // With a reader on the FIFO the open succeeds; the type check refuses it.
  const int reader = open(dir.Sub("fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ServerLaunch fifo{"/bin/sh", "x.sh", dir.Sub("fifo.log"), "", {}};
  EXPECT_EQ(launcher.Start(fifo).status().message(),
            "The server log is not a regular file: '" + dir.Sub("fifo.log") + "'");
  close(reader);
  EXPECT_EQ(Slurp(dir.Sub("target.log")), "kept\n");
}

TEST(PosixLauncher, ChildThatExitsAtOnceIsSeenWithinTheSettlingTime) {
  test::ScratchDir dir;
  dir.Write("fail.sh", "exit 3\n");
  PosixLauncher launcher;
  ServerLaunch launch{"/bin/sh", dir.Sub("fail.sh"), dir.Sub("server.log"), "", {"PATH=/bin"}};
  Result<int> pid = LaunchReplacement(launch, launcher, milliseconds(5000));
  EXPECT_EQ(pid.status().message(),
            "The new server process ended at once (exit status 3); see server.log");

  dir.Write("slow.sh", "sleep 0.3\n");
  launch.script = dir.Sub("slow.sh");
  Result<int> running = LaunchReplacement(launch, launcher, milliseconds(50));
  ASSERT_TRUE(running.ok());
  int status = 0;
  ASSERT_EQ(waitpid(*running, &status, 0), *running);  // our child: reaped here
}

}  // namespace
}  // namespace quillon::console

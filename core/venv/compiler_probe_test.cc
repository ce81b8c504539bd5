#include "core/venv/compiler_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/testing/venv_fakes.h"

namespace quillon::venv {
namespace {

TEST(CompilerProbeTest, FirstVersionLine) {
  struct Case {
    const char* out;
    const char* version;
  };
  const Case cases[] = {
      {"Python 3.12.1\n", "Python 3.12.1"},
      {"\n\n  go version go1.22 linux/amd64  \n", "go version go1.22 linux/amd64"},
      {"GNU bash, version 5.2  \r\nCopyright\n", "GNU bash, version 5.2  "},
      {"", ""},
      {"one line, no end", "one line, no end"},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstVersionLine(c.out), c.version) << c.out;
}

TEST(CompilerProbeTest, AVersionIsCutToItsLimitOnACharacterBoundary) {
  const std::string ascii(2'000'000, 'v');
  EXPECT_EQ(FirstVersionLine(ascii + "\nnext"), ascii.substr(0, kVersionLineMax));
  // "é" is two bytes: one that would straddle the limit is left out whole.
  const std::string accented = std::string(kVersionLineMax - 1, 'v') + "\xc3\xa9tail";
  EXPECT_EQ(FirstVersionLine(accented), std::string(kVersionLineMax - 1, 'v'));
  const std::string exact(kVersionLineMax, 'v');
  EXPECT_EQ(FirstVersionLine(exact), exact);
}

TEST(CompilerProbeTest, ProbesKeepOnlyTheStartOfWhatTheyPrint) {
  FakeRunner runner;
  ProbeCompilers(runner, false, std::chrono::milliseconds(5000));
  ASSERT_FALSE(runner.runs.empty());
  for (const proc::ProcessSpec& spec : runner.runs) {
    EXPECT_EQ(spec.out_budget.bytes, proc::kVersionOutput.bytes);
    EXPECT_EQ(spec.out_budget.keep, proc::OutputBudget::Keep::kHead);
    EXPECT_EQ(spec.err_budget.bytes, 0u);
  }
}

TEST(CompilerProbeTest, ListsAnsweringRowsInTableOrder) {
  FakeRunner runner;
  runner.answer = [](const proc::ProcessSpec& spec) {
    const std::string& prog = spec.argv[0];
    if (prog == "go") return Exited(0, "go version go1.22.1 linux/amd64\n");
    if (prog == "bash") return Exited(0, "GNU bash, version 5.2.15\nmore\n");
    if (prog == "cargo") return Exited(0, "cargo 1.80.0\n");
    if (prog == "python3") return Exited(0, "", "Python 3.12.1\n");  // version on stderr only
    if (prog == "ruby") return TimedOut();
    if (prog == "lua") return SpawnFailed("lua: No such file or directory");
    return Exited(127, "", "not found");
  };
  const std::vector<CompilerInfo> got =
      ProbeCompilers(runner, /*windows=*/false, std::chrono::milliseconds(5000));
  EXPECT_EQ(got, (std::vector<CompilerInfo>{
                     {"python3", "Python 3", ""},
                     {"go", "Go", "go version go1.22.1 linux/amd64"},
                     {"go run", "Go Run", "go version go1.22.1 linux/amd64"},
                     {"cargo run", "Cargo Run", "cargo 1.80.0"},
                     {"bash", "Bash", "GNU bash, version 5.2.15"},
                 }));
  // "go version" ran once for both Go rows; every run had the time limit.
  int go_runs = 0;
  for (const proc::ProcessSpec& spec : runner.runs) {
    go_runs += spec.argv[0] == "go";
    EXPECT_EQ(spec.timeout, std::chrono::milliseconds(5000));
  }
  EXPECT_EQ(go_runs, 1);
  EXPECT_EQ(runner.runs.size(), 13u);
}

TEST(CompilerProbeTest, ProbesGetTheGivenEnvironment) {
  FakeRunner runner;
  const std::vector<std::string> env = {"PATH=/opt/tools/bin", "LANG=C"};
  ProbeCompilers(runner, false, std::chrono::milliseconds(100), env);
  ASSERT_EQ(runner.runs.size(), 13u);
  for (const proc::ProcessSpec& spec : runner.runs) EXPECT_EQ(spec.env, env);
}

TEST(CompilerProbeTest, ProbesRunConcurrently) {
  FakeRunner runner;
  std::atomic<int> running{0}, peak{0};
  runner.answer = [&](const proc::ProcessSpec&) {
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --running;
    return Exited(0, "v1\n");
  };
  const auto start = std::chrono::steady_clock::now();
  const std::vector<CompilerInfo> got =
      ProbeCompilers(runner, false, std::chrono::milliseconds(5000));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.size(), 14u);
  EXPECT_GE(peak.load(), 10);
  EXPECT_LT(took, std::chrono::milliseconds(1000));  // not 13 x 100 ms
}

TEST(CompilerProbeTest, LastRowFollowsThePlatform) {
  EXPECT_EQ(ProbeTable(true).back().id, "cmd");
  EXPECT_EQ(ProbeTable(true).back().argv, (std::vector<std::string>{"cmd", "/c", "ver"}));
  EXPECT_EQ(ProbeTable(false).back().id, "bash");
  EXPECT_EQ(ProbeTable(false).size(), 14u);
}

}  // namespace
}  // namespace quillon::venv

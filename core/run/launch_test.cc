#include "core/run/launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillon::run {
namespace {

std::string Join(const PortSet& ports) {
  std::string out;
  for (int port : ports) out += (out.empty() ? "" : ",") + std::to_string(port);
  return out;
}

// Records every call in order and answers from its settings.
class FakeLauncher : public Launcher {
 public:
  PortSet text_ports, project_ports;
  size_t killed = 0;
  Status fail_text, fail_project, fail_free, fail_start, fail_retry;
  std::vector<std::string> calls;

  Result<PortSet> PortsInText(const std::string& text) override {
    calls.push_back("text " + text);
    if (!fail_text.ok()) return fail_text;
    return text_ports;
  }
  Result<PortSet> PortsOfProject(const std::string& folder) override {
    calls.push_back("project " + folder);
    if (!fail_project.ok()) return fail_project;
    return project_ports;
  }
  Result<size_t> FreePorts(const PortSet& ports) override {
    calls.push_back("free " + Join(ports));
    if (!fail_free.ok()) return fail_free;
    return killed;
  }
  void PauseAfterFreeing() override { calls.push_back("pause"); }
  Result<std::string> Start(const std::string& cmd, const std::string& cwd) override {
    calls.push_back("start " + cmd + " in " + cwd);
    if (!fail_start.ok()) return fail_start;
    return std::string("p1");
  }
  Status ArmRetry(const std::string& proc_id, const std::string& cmd, const std::string& cwd,
                  const PortSet& ports) override {
    calls.push_back("retry " + proc_id + " " + cmd + " in " + cwd + " on " + Join(ports));
    return fail_retry;
  }
};

LaunchRequest Request(PauseRule pause) {
  LaunchRequest request;
  request.cmd = "python3 app.py";
  request.cwd = "/ws/proj";
  request.port_text = "app.run(port=5000)";
  request.pause = pause;
  return request;
}

TEST(LaunchTest, NoPortsMeansNoFreeingPauseOrRetry) {
  FakeLauncher fake;
  Result<LaunchOutcome> outcome = Launch(Request(PauseRule::kAfterEveryFreeing), fake);
  ASSERT_TRUE(outcome.ok()) << outcome.status().message();
  EXPECT_EQ(outcome->proc_id, "p1");
  EXPECT_TRUE(outcome->detected.empty());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"text app.run(port=5000)", "project /ws/proj",
                                                  "start python3 app.py in /ws/proj"}));
}

TEST(LaunchTest, PortsFromEverySourceAreFreedTogetherAndRetried) {
  FakeLauncher fake;
  fake.text_ports = {5000};
  fake.project_ports = {3000, 5000};
  LaunchRequest request = Request(PauseRule::kOnlyWhenKilled);
  request.known_ports = {8080};
  fake.killed = 2;
  Result<LaunchOutcome> outcome = Launch(request, fake);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->detected, (PortSet{3000, 5000, 8080}));
  EXPECT_EQ(outcome->killed, 2u);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{
                            "text app.run(port=5000)", "project /ws/proj", "free 3000,5000,8080",
                            "pause", "start python3 app.py in /ws/proj",
                            "retry p1 python3 app.py in /ws/proj on 3000,5000,8080"}));
}

// The shell takes the command as one argument of at most 131071 bytes:
// one longer could never start, so nothing is asked or freed for it.
TEST(LaunchTest, ACommandPastTheSystemLimitIsRefusedBeforeAnyPortIsFreed) {
  for (const size_t size : {kCommandBytes, kCommandBytes + 1}) {
    FakeLauncher fake;
    fake.project_ports = {3000};
    LaunchRequest request = Request(PauseRule::kOnlyWhenKilled);
    request.cmd = std::string(size, 'a');
    Result<LaunchOutcome> outcome = Launch(request, fake);
    if (size == kCommandBytes) {
      EXPECT_TRUE(outcome.ok());
      EXPECT_EQ(fake.calls.size(), 5u);  // text, project, free, start, retry
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.status().code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(outcome.status().message(), "Command is too long (at most 131071 bytes)");
    EXPECT_TRUE(fake.calls.empty());
  }
}

TEST(LaunchTest, PauseRules) {
  const struct {
    PauseRule rule;
    size_t killed;
    bool paused;
  } cases[] = {
      {PauseRule::kAfterEveryFreeing, 0, true},
      {PauseRule::kAfterEveryFreeing, 1, true},
      {PauseRule::kOnlyWhenKilled, 0, false},
      {PauseRule::kOnlyWhenKilled, 1, true},
  };
  for (const auto& c : cases) {
    FakeLauncher fake;
    fake.text_ports = {4000};
    fake.killed = c.killed;
    ASSERT_TRUE(Launch(Request(c.rule), fake).ok());
    const bool paused =
        std::find(fake.calls.begin(), fake.calls.end(), "pause") != fake.calls.end();
    EXPECT_EQ(paused, c.paused) << "killed " << c.killed;
  }
}

TEST(LaunchTest, NoPortTextSearchesNothingButTheProject) {
  FakeLauncher fake;
  LaunchRequest request = Request(PauseRule::kOnlyWhenKilled);
  request.port_text.reset();
  ASSERT_TRUE(Launch(request, fake).ok());
  EXPECT_EQ(fake.calls.front(), "project /ws/proj");
}

TEST(LaunchTest, AFailedStepStopsTheSequenceThere) {
  const struct {
    const char* failing;
    const char* last_call;
  } cases[] = {
      {"text", "text app.run(port=5000)"},
      {"project", "project /ws/proj"},
      {"free", "free 4000"},
      {"start", "start python3 app.py in /ws/proj"},
      {"retry", "retry p1 python3 app.py in /ws/proj on 4000"},
  };
  for (const auto& c : cases) {
    FakeLauncher fake;
    fake.text_ports = {4000};
    const std::string which = c.failing;
    Status broken = Status::Error(which + " broke");
    if (which == "text") fake.fail_text = broken;
    if (which == "project") fake.fail_project = broken;
    if (which == "free") fake.fail_free = broken;
    if (which == "start") fake.fail_start = broken;
    if (which == "retry") fake.fail_retry = broken;
    Result<LaunchOutcome> outcome = Launch(Request(PauseRule::kAfterEveryFreeing), fake);
    ASSERT_FALSE(outcome.ok()) << which;
    EXPECT_EQ(outcome.status().message(), which + " broke");
    EXPECT_EQ(fake.calls.back(), c.last_call) << which;
  }
}

TEST(LaunchTest, FreeingSparesOtherPeoplesListeners) {
  const struct {
    bool ours;
    const char* cwd;
    bool may_end;
  } cases[] = {
      {true, "/elsewhere", true},        // started by the server
      {false, "/home/u/ws/proj", true},  // a stale run in the workspace
      {false, "/home/u/ws", true},
      {false, "/home/u/ws2/db", false},  // a neighbour sharing the name prefix
      {false, "/var/lib/postgresql", false},
      {false, "", false},  // another user's: nothing known
  };
  for (const auto& c : cases) {
    proc::ListenerInfo listener;
    listener.pid = "42";
    listener.ours = c.ours;
    listener.cwd = c.cwd;
    EXPECT_EQ(LaunchMayEnd(listener, "/home/u/ws"), c.may_end) << c.cwd;
  }
}

}  // namespace
}  // namespace quillon::run

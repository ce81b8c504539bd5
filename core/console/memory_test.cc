#include "core/console/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace quillon::console {
namespace {

class FakeSource : public MemorySource {
 public:
  std::optional<std::string> status;
  std::optional<std::string> ps;
  int ps_calls = 0;
  int ps_pid = 0;
  std::optional<std::string> ProcStatus() override { return status; }
  std::optional<std::string> PsRss(int pid) override {
    ++ps_calls;
    ps_pid = pid;
    return ps;
  }
};

TEST(KilobytesToMegabytes, RoundsToTenthsWithTiesToEven) {
  struct Case {
    long long kb;
    double mb;
  } cases[] = {
      {256 * 1024, 256.0}, {700, 0.7}, {256, 0.2},  {768, 0.8},  {0, 0.0},
      {51, 0.0},           {52, 0.1},  {1280, 1.2}, {1792, 1.8}, {3 * 1024 * 1024, 3072.0},
  };
  for (const Case& c : cases) EXPECT_EQ(KilobytesToMegabytes(c.kb), c.mb) << c.kb;
}

TEST(ParseVmRssKb, FindsTheLine) {
  EXPECT_EQ(ParseVmRssKb("Name:\tpython\nVmHWM:\t  9999 kB\nVmRSS:\t   51200 kB\n"), 51200);
  EXPECT_EQ(ParseVmRssKb("Name:\tpython\n"), std::nullopt);
  EXPECT_EQ(ParseVmRssKb("VmRSS:\t lots kB\n"), std::nullopt);
}

TEST(ParsePsRssKb, FirstFieldAsKilobytes) {
  EXPECT_EQ(ParsePsRssKb("  700\n"), 700);
  EXPECT_EQ(ParsePsRssKb("700 12\n"), 700);
  EXPECT_EQ(ParsePsRssKb(""), std::nullopt);
  EXPECT_EQ(ParsePsRssKb("RSS\n"), std::nullopt);
  EXPECT_EQ(ParsePsRssKb("-5"), std::nullopt);
}

TEST(CurrentRssMegabytes, ProcFirstThenPsThenNothing) {
  FakeSource source;
  source.status = "VmHWM:\t 999999 kB\nVmRSS:\t 768 kB\n";
  source.ps = "4096\n";
  EXPECT_EQ(CurrentRssMegabytes(source, 42), 0.8);  // current, not the peak
  EXPECT_EQ(source.ps_calls, 0);

  source.status = std::nullopt;
  EXPECT_EQ(CurrentRssMegabytes(source, 42), 4.0);
  EXPECT_EQ(source.ps_pid, 42);

  source.status = "garbage";
  source.ps = "";
  EXPECT_EQ(CurrentRssMegabytes(source, 42), std::nullopt);
}

TEST(SystemMemorySource, ReadsThisProcess) {
  SystemMemorySource source;
  std::optional<double> mb = CurrentRssMegabytes(source, getpid());
  ASSERT_TRUE(mb.has_value());
  EXPECT_GT(*mb, 0.0);
}

}  // namespace
}  // namespace quillon::console

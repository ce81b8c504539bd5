#include "core/trim/history_cut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::trim {
namespace {

class UtcZone : public LocalZone {
 public:
  std::optional<int64_t> OffsetAt(int64_t) const override { return 0; }
};

Stamp S(std::string_view text) {
  static const UtcZone zone;
  return text.empty() ? Stamp{} : MakeStamp(text, zone);
}

std::vector<Stamp> Stamps(std::initializer_list<std::string_view> texts) {
  std::vector<Stamp> out;
  for (std::string_view t : texts) out.push_back(S(t));
  return out;
}

TEST(HistoryCut, WindowAndBudget) {
  struct Case {
    int64_t configured, window, budget;
  };
  const Case cases[] = {
      {200000, 200000, 20000}, {128000, 128000, 12800}, {10240, 10240, 1024}, {8192, 8192, 1024},
      {10250, 10250, 1025},    {0, 200000, 20000},      {-5, 200000, 20000},  {1, 1, 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveMaxContext(c.configured), c.window) << c.configured;
    EXPECT_EQ(KeepBudget(EffectiveMaxContext(c.configured)), c.budget) << c.configured;
  }
}

TEST(HistoryCut, TailWalk) {
  struct Case {
    std::vector<uint64_t> tokens;
    uint64_t budget;
    size_t kept;
  };
  const Case cases[] = {
      {{600, 500, 400, 300}, 1024, 3},  // 300, 700, 1200: the 500 one crosses
      {{524, 500}, 1024, 2},            // reaching the budget exactly stops too
      {{10, 2000}, 1024, 1},            // the newest alone is over
      {{100, 100, 100}, 1024, 3},       // never reached: all of them
      {{}, 1024, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TailLength(c.tokens, c.budget), c.kept);
}

TEST(HistoryCut, ThresholdIsStrictlyAboveEightyPercent) {
  const std::vector<Stamp> stamps = Stamps({"2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"});
  const Stamp cut = S("2024-05-01T10:00:00Z");
  const std::vector<size_t> active = ActiveIndices(stamps, cut);
  ASSERT_EQ(active, (std::vector<size_t>{0, 1}));
  const std::vector<uint64_t> at_threshold = {80000, 80000};
  CutPlan plan = PlanCut(stamps, cut, active, at_threshold, 200000);
  EXPECT_EQ(plan.outcome, CutPlan::Outcome::kWithinBudget);
  EXPECT_EQ(plan.total_tokens, 160000u);
  EXPECT_DOUBLE_EQ(Rate(plan.total_tokens, 200000), 0.8);
  const std::vector<uint64_t> above = {80001, 80000};
  plan = PlanCut(stamps, cut, active, above, 200000);
  EXPECT_EQ(plan.outcome, CutPlan::Outcome::kCompress);
  EXPECT_EQ(plan.kept, 1u);
  EXPECT_EQ(plan.new_cut_index, 1u);
  EXPECT_EQ(plan.to_compress, (std::vector<size_t>{0}));
}

TEST(HistoryCut, WholeActivePartInTheTailLeavesNothing) {
  // A window of 1000: 900 tokens are 90 %, but the 1024 budget keeps them all.
  const std::vector<Stamp> stamps = Stamps({"2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"});
  const Stamp cut = S("2024-05-01T10:00:00Z");
  const std::vector<size_t> active = {0, 1};
  const std::vector<uint64_t> tokens = {450, 450};
  const CutPlan plan = PlanCut(stamps, cut, active, tokens, 1000);
  EXPECT_EQ(plan.outcome, CutPlan::Outcome::kNothingToCompress);
  EXPECT_DOUBLE_EQ(Rate(plan.total_tokens, 1000), 0.9);
}

TEST(HistoryCut, UntimedAndOlderMessagesAreNeverActive) {
  const std::vector<Stamp> stamps =
      Stamps({"", "2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z", "", "2024-05-01T17:00:00+08:00"});
  EXPECT_EQ(ActiveIndices(stamps, S("2024-05-01T09:00:00+00:00")), (std::vector<size_t>{2, 4}));
  EXPECT_TRUE(ActiveIndices(Stamps({"", ""}), S("2024-05-01T09:00:00Z")).empty());
}

// The placement example: m0 untimed, m1..m5 stamped, tail m3..m5.
TEST(HistoryCut, SummaryLandsAfterTheFirstSecondOfTheTail) {
  const std::vector<Stamp> stamps = Stamps(
      {"", "2024-05-01T09:00:00+00:00", "2024-05-01T09:30:00+00:00", "2024-05-01T10:00:00+00:00",
       "2024-05-01T10:00:00.500000+00:00", "2024-05-01T10:00:05+00:00"});
  const Stamp cut = S("2024-05-01T09:00:00+00:00");
  const std::vector<size_t> active = ActiveIndices(stamps, cut);
  ASSERT_EQ(active, (std::vector<size_t>{1, 2, 3, 4, 5}));
  const std::vector<uint64_t> tokens = {90000, 90000, 300, 300, 500};
  const CutPlan plan = PlanCut(stamps, cut, active, tokens, 200000);
  ASSERT_EQ(plan.outcome, CutPlan::Outcome::kCompress);
  // Budget 20000: the walk takes all three small ones and then m2 crosses
  // it, so force the example's tail with a budget it reaches at m3.
  EXPECT_EQ(plan.kept, 4u);
  const std::vector<uint64_t> tokens2 = {90000, 90000, 19000, 300, 800};
  const CutPlan plan2 = PlanCut(stamps, cut, active, tokens2, 200000);
  ASSERT_EQ(plan2.outcome, CutPlan::Outcome::kCompress);
  EXPECT_EQ(plan2.kept, 3u);
  EXPECT_EQ(plan2.new_cut_index, 3u);
  EXPECT_EQ(plan2.to_compress, (std::vector<size_t>{1, 2}));
  const Stamp summary = S(**AddMicrosKeepingOffset(stamps[3].text, 1'000'000));
  EXPECT_EQ(summary.text, "2024-05-01T10:00:01+00:00");
  EXPECT_EQ(RebuildOrder(stamps, cut, stamps[3], summary),
            (std::vector<size_t>{0, 3, 4, kSummarySlot, 5}));
}

TEST(HistoryCut, SummaryGoesLastWhenNothingFollowsIt) {
  const std::vector<Stamp> stamps = Stamps({"2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z"});
  const Stamp summary = S("2024-05-01T10:00:01+00:00");
  EXPECT_EQ(RebuildOrder(stamps, stamps[0], stamps[1], summary),
            (std::vector<size_t>{1, kSummarySlot}));
}

// Stamps in +08:00: compared as instants, the span, the tail and the summary
// stay in time order although "…+00:00" texts sort before "…+08:00" ones.
TEST(HistoryCut, OtherOffsetsOrderByTime) {
  const std::vector<Stamp> stamps =
      Stamps({"2024-05-01T16:00:00+08:00", "2024-05-01T17:00:00+08:00", "2024-05-01T18:00:00+08:00",
              "2024-05-01T18:00:05+08:00", "2024-05-01T11:00:00Z"});
  const Stamp cut = S("2024-05-01T08:00:00Z");  // the same instant as the first
  const std::vector<size_t> active = ActiveIndices(stamps, cut);
  ASSERT_EQ(active, (std::vector<size_t>{0, 1, 2, 3, 4}));
  const std::vector<uint64_t> tokens = {90000, 90000, 19500, 300, 300};
  const CutPlan plan = PlanCut(stamps, cut, active, tokens, 200000);
  ASSERT_EQ(plan.outcome, CutPlan::Outcome::kCompress);
  EXPECT_EQ(plan.new_cut_index, 2u);
  EXPECT_EQ(plan.to_compress, (std::vector<size_t>{0, 1}));
  const Stamp summary = S(**AddMicrosKeepingOffset(stamps[2].text, 1'000'000));
  EXPECT_EQ(summary.text, "2024-05-01T18:00:01+08:00");
  EXPECT_EQ(RebuildOrder(stamps, cut, stamps[2], summary),
            (std::vector<size_t>{2, kSummarySlot, 3, 4}));
  // Afterwards the summary is active under the new cut.
  EXPECT_TRUE(AtOrAfter(summary, stamps[2]));
}

TEST(HistoryCut, OutOfOrderListsFollowTheRules) {
  // Positions choose the tail, stamps the span: the last message is stamped
  // before the new cut and goes into the span although the tail counts it.
  const std::vector<Stamp> stamps =
      Stamps({"2024-05-01T10:00:00Z", "2024-05-01T10:05:00Z", "2024-05-01T10:01:00Z"});
  const Stamp cut = S("2024-05-01T10:00:00Z");
  const std::vector<size_t> active = {0, 1, 2};
  const std::vector<uint64_t> tokens = {180000, 600, 600};
  const CutPlan plan = PlanCut(stamps, cut, active, tokens, 10240);
  ASSERT_EQ(plan.outcome, CutPlan::Outcome::kCompress);
  EXPECT_EQ(plan.kept, 2u);
  EXPECT_EQ(plan.new_cut_index, 1u);
  EXPECT_EQ(plan.to_compress, (std::vector<size_t>{0, 2}));
}

}  // namespace
}  // namespace quillon::trim

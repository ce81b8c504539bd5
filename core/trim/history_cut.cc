// Safety contract: every position produced comes from iterating the spans
// it indexes; the tail walk sums in 64 bits with saturation, so no estimate
// can wrap the running total.
#include "core/trim/history_cut.h"

#include <algorithm>

namespace quillon::trim {

bool AtOrAfter(const Stamp& a, const Stamp& b) { return a.present && CompareStamps(a, b) >= 0; }

namespace {

bool Before(const Stamp& a, const Stamp& b) { return CompareStamps(a, b) < 0; }

bool InSpan(const Stamp& s, const Stamp& cut, const Stamp& new_cut) {
  return AtOrAfter(s, cut) && Before(s, new_cut);
}

}  // namespace

int64_t EffectiveMaxContext(int64_t configured) {
  return configured <= 0 ? kDefaultMaxContext : configured;
}

int64_t KeepBudget(int64_t max_context) {
  return std::max(kMinKeepBudget, max_context / kKeepBudgetDivisor);
}

std::vector<size_t> ActiveIndices(std::span<const Stamp> stamps, const Stamp& cut) {
  std::vector<size_t> active;
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (AtOrAfter(stamps[i], cut)) active.push_back(i);
  }
  return active;
}

size_t TailLength(std::span<const uint64_t> active_tokens, uint64_t budget) {
  uint64_t sum = 0;
  size_t kept = 0;
  for (size_t i = active_tokens.size(); i-- > 0;) {
    ++kept;
    const uint64_t t = active_tokens[i];
    sum = t > UINT64_MAX - sum ? UINT64_MAX : sum + t;
    if (sum >= budget) break;
  }
  return kept;
}

double Rate(uint64_t total_tokens, int64_t max_context) {
  return static_cast<double>(total_tokens) / static_cast<double>(max_context);
}

CutPlan PlanCut(std::span<const Stamp> stamps, const Stamp& cut, std::span<const size_t> active,
                std::span<const uint64_t> active_tokens, int64_t max_context) {
  CutPlan plan;
  if (active.empty()) return plan;
  for (uint64_t t : active_tokens) {
    plan.total_tokens = t > UINT64_MAX - plan.total_tokens ? UINT64_MAX : plan.total_tokens + t;
  }
  if (Rate(plan.total_tokens, max_context) <= kCompressThreshold) {
    plan.outcome = CutPlan::Outcome::kWithinBudget;
    return plan;
  }
  plan.kept = TailLength(active_tokens, static_cast<uint64_t>(KeepBudget(max_context)));
  plan.new_cut_index = active[active.size() - plan.kept];
  const Stamp& new_cut = stamps[plan.new_cut_index];
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (InSpan(stamps[i], cut, new_cut)) plan.to_compress.push_back(i);
  }
  plan.outcome =
      plan.to_compress.empty() ? CutPlan::Outcome::kNothingToCompress : CutPlan::Outcome::kCompress;
  return plan;
}

std::vector<size_t> RebuildOrder(std::span<const Stamp> stamps, const Stamp& cut,
                                 const Stamp& new_cut, const Stamp& summary) {
  std::vector<size_t> order;
  order.reserve(stamps.size() + 1);
  bool inserted = false;
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (InSpan(stamps[i], cut, new_cut)) continue;
    if (!inserted && AtOrAfter(stamps[i], summary)) {
      order.push_back(kSummarySlot);
      inserted = true;
    }
    order.push_back(i);
  }
  if (!inserted) order.push_back(kSummarySlot);
  return order;
}

}  // namespace quillon::trim

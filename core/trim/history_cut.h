// Where a long conversation is cut: which messages are active (stamped at
// or after the cut time), whether they fill more than 80 % of the context
// window, which newest messages stay as the kept tail (about a tenth of
// the window, at least 1024 tokens), which span a summary replaces, and
// where in the list that summary goes.
//
// Time stamps are compared as instants when both parse, as texts otherwise
// (CompareStamps), so stamps written in different offsets still order by
// time. An absent stamp is never at or after anything.
//
// Safety contract: pure functions over the stamps and estimates they are
// given; indices they return are always valid positions of those inputs.
// Nothing throws but allocation.
#ifndef QUILLON_CORE_TRIM_HISTORY_CUT_H_
#define QUILLON_CORE_TRIM_HISTORY_CUT_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/trim/timestamp.h"

namespace quillon::trim {

inline constexpr int64_t kDefaultMaxContext = 200000;
inline constexpr double kCompressThreshold = 0.8;
inline constexpr int64_t kMinKeepBudget = 1024;
inline constexpr int64_t kKeepBudgetDivisor = 10;
// The position RebuildOrder gives the summary message.
inline constexpr size_t kSummarySlot = std::numeric_limits<size_t>::max();

// `a` is present and at or after `b`.
bool AtOrAfter(const Stamp& a, const Stamp& b);

// The window to use: a configured value of zero or less means the default.
int64_t EffectiveMaxContext(int64_t configured);

// max(1024, max_context / 10).
int64_t KeepBudget(int64_t max_context);

// Positions of the messages stamped at or after `cut`, in list order.
std::vector<size_t> ActiveIndices(std::span<const Stamp> stamps, const Stamp& cut);

// How many of the newest messages form the kept tail: walking from the
// last estimate back, the walk stops at the message that brings the sum to
// `budget` or past it (that one included), or takes them all.
size_t TailLength(std::span<const uint64_t> active_tokens, uint64_t budget);

struct CutPlan {
  enum class Outcome {
    kNoActive,           // nothing stamped at or after the cut
    kWithinBudget,       // the active part fills at most 80 % of the window
    kNothingToCompress,  // no message between the cut and the new cut
    kCompress,
  };
  Outcome outcome = Outcome::kNoActive;
  uint64_t total_tokens = 0;
  size_t kept = 0;                  // length of the kept tail
  size_t new_cut_index = 0;         // the first kept message (a list position)
  std::vector<size_t> to_compress;  // list positions, in order
};

// The whole decision. `active` are ActiveIndices(stamps, cut) and
// `active_tokens` their estimates (one message each, overhead included),
// `max_context` the effective window.
CutPlan PlanCut(std::span<const Stamp> stamps, const Stamp& cut, std::span<const size_t> active,
                std::span<const uint64_t> active_tokens, int64_t max_context);

// The share of the window the active part fills.
double Rate(uint64_t total_tokens, int64_t max_context);

// The list after compression, as positions of the old list, with
// kSummarySlot where the summary goes: the span between `cut` and `new_cut`
// is dropped, and the summary goes before the first surviving message
// stamped at or after `summary`, or at the end.
std::vector<size_t> RebuildOrder(std::span<const Stamp> stamps, const Stamp& cut,
                                 const Stamp& new_cut, const Stamp& summary);

}  // namespace quillon::trim

#endif  // QUILLON_CORE_TRIM_HISTORY_CUT_H_

// libFuzzer target: reading push/pull outcomes and unmerged entries from
// arbitrary git output. The first byte chooses success; the rest is stdout,
// then stderr after the first NUL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/git/git_pull.h"
#include "core/git/git_status.h"
#include "core/testing/fuzz_check.h"

namespace {

using quillon::test::Check;

bool SameFlags(const quillon::git::PullFlags& a, const quillon::git::PullFlags& b) {
  return a.needs_reconcile == b.needs_reconcile && a.no_remote == b.no_remote &&
         a.already_up_to_date == b.already_up_to_date &&
         a.unrelated_histories == b.unrelated_histories;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const bool ok = data[0] & 1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view out = rest.substr(0, nul);
  const std::string_view err =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  const std::string joined = std::string(out) + std::string(err);

  // Only the concatenation matters, not where stdout ends.
  const bool auth = quillon::git::IsAuthFailure(out, err);
  Check(auth == quillon::git::IsAuthFailure(joined, ""));
  Check(auth == quillon::git::IsAuthFailure("", joined));

  const quillon::git::PullFlags flags = quillon::git::ReadPullOutput(ok, out, err);
  const quillon::git::PullFlags other = quillon::git::ReadPullOutput(!ok, out, err);
  Check(SameFlags(flags, other));
  const quillon::git::PullFlags& good = ok ? flags : other;
  const quillon::git::PullFlags& bad = ok ? other : flags;
  Check(!good.has_conflicts && !good.rebase_conflict);
  Check(!bad.rebase_conflict || bad.has_conflicts);

  // An unmerged pair is a staged entry of the same listing.
  if (quillon::git::HasUnmergedEntry(rest)) {
    const quillon::git::StatusReport report = quillon::git::ParseStatus(rest);
    Check(std::any_of(report.staged.begin(), report.staged.end(), [](const auto& e) {
      return e.change == 'U' || e.change == 'A' || e.change == 'D';
    }));
  }
  return 0;
}

// libFuzzer target: reading the resident size out of /proc/self/status text
// and out of `ps -o rss=` output, and turning kilobytes into megabytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/console/memory.h"
#include "core/testing/fuzz_check.h"

namespace {

using quillon::test::Check;

void CheckKb(std::optional<long long> kb) {
  if (!kb) return;
  Check(*kb >= 0);
  const double mb = quillon::console::KilobytesToMegabytes(*kb);
  Check(std::isfinite(mb) && mb >= 0);
  // Within half a tenth of the exact quotient.
  Check(std::fabs(mb - static_cast<double>(*kb) / 1024.0) <= 0.05 + 1e-9 * mb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckKb(quillon::console::ParseVmRssKb(text));
  CheckKb(quillon::console::ParsePsRssKb(text));
  return 0;
}

// libFuzzer target: ParseTimestamp on arbitrary text. A parsed value must
// be in range, write back in a form that reads as the same value, and
// survive the arithmetic and comparisons the compression runs on it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/testing/fuzz_check.h"
#include "core/trim/timestamp.h"

namespace {

using quillon::test::Check;

class UtcZone : public quillon::trim::LocalZone {
 public:
  std::optional<int64_t> OffsetAt(int64_t) const override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon::trim;
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<DateTime> dt = ParseTimestamp(input);
  const UtcZone zone;
  const Stamp stamp = MakeStamp(input, zone);
  // An instant needs a parse; a parse near year 1 or 9999 may have none.
  Check(!stamp.instant.has_value() || dt.has_value());
  Check(CompareStamps(stamp, stamp) == 0);
  if (!dt) return 0;
  Check(dt->year >= 1 && dt->year <= 9999 && dt->month >= 1 && dt->month <= 12 && dt->day >= 1 &&
        dt->day <= 31 && dt->hour <= 23 && dt->minute <= 59 && dt->second <= 59 &&
        dt->microsecond >= 0 && dt->microsecond <= 999999);
  if (dt->offset)
    Check(dt->offset->TotalMicros() > -86'400'000'000 &&
          dt->offset->TotalMicros() < 86'400'000'000);
  const std::string written = IsoFormat(*dt);
  const std::optional<DateTime> again = ParseTimestamp(written);
  Check(again.has_value() && *again == *dt);
  (void)AddMicrosKeepingOffset(input, 1'000'000);
  (void)AddMicrosUtc(input, -1'000'000, zone);
  return 0;
}

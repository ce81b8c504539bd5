// Test support for the package listing readers' fuzz targets: a source read
// whole and in two pieces cut anywhere must give the same answer.
#ifndef QUILLON_CORE_TESTING_LISTING_SPLIT_H_
#define QUILLON_CORE_TESTING_LISTING_SPLIT_H_

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/testing/fuzz_check.h"
#include "core/venv/package_parsers.h"

namespace quillon::test {

// Reads `input` with a reader from `make` whole, and with another cut at
// `cut`; checks both answer alike and returns the whole reading.
template <class Make>
std::optional<venv::PackageList> ReadWholeAndSplit(Make make, std::string_view input, size_t cut) {
  const auto whole_reader = make();
  std::optional<venv::PackageList> whole = venv::ReadWhole(*whole_reader, input);
  const auto split_reader = make();
  split_reader->Feed(input.substr(0, cut));
  const std::optional<venv::PackageList> split = venv::ReadWhole(*split_reader, input.substr(cut));
  Check(whole.has_value() == split.has_value());
  if (whole) Check(whole->entries == split->entries);
  return whole;
}

}  // namespace quillon::test

#endif  // QUILLON_CORE_TESTING_LISTING_SPLIT_H_

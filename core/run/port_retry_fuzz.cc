// libFuzzer target: reading a program's output for a port conflict and the
// port it names. The first byte gives the number of candidate ports (0-3),
// two bytes each follow; the rest is the output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/run/port_retry.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const std::size_t count = data[0] % 4;
  if (size < 1 + 2 * count) return 0;
  std::vector<std::string> ports;
  for (std::size_t i = 0; i < count; ++i) {
    ports.push_back(std::to_string((data[1 + 2 * i] << 8) | data[2 + 2 * i]));
  }
  const std::size_t skip = 1 + 2 * count;
  const std::string_view output(reinterpret_cast<const char*>(data) + skip, size - skip);

  (void)quillon::run::MentionsPortConflict(output);
  const auto chosen = quillon::run::ChooseRetryPort(ports, output);
  Check(chosen.has_value() == !ports.empty());
  if (chosen) {
    Check(*chosen < ports.size());
    // A later port is only chosen when the output names it.
    if (*chosen > 0) Check(output.find(ports[*chosen]) != std::string_view::npos);
  }
  return 0;
}

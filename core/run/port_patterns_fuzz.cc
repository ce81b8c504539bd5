// Fuzz target: the port patterns over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/run/port_patterns.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const quillon::run::PortSet& ports :
       {quillon::run::ExtractPorts(text), quillon::run::ExtractPortOptions(text)}) {
    for (int port : ports) Check(port >= 10 && port <= 65535);
  }
  const std::string clean = quillon::run::DropInvalidUtf8(text);
  Check(clean.size() <= text.size());
  Check(quillon::run::DropInvalidUtf8(clean) == clean);  // idempotent
  return 0;
}

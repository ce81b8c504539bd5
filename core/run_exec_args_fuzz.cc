// Fuzz target for PortOptionPorts: any argument text, ports always in range,
// and never more ports than the text has room for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/run_exec_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<int> ports = quillon::PortOptionPorts(text);
  if (ports.size() > size / 5 + 1) std::abort();  // "-p 10" is the shortest match
  for (int port : ports) {
    if (port < 10 || port > 65535) std::abort();
  }
  return 0;
}

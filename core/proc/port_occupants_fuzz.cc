// Fuzz target: the lsof, netstat and /proc/net/tcp listing parsers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/proc/port_occupants.h"
#include "core/testing/fuzz_check.h"

namespace {

using quillon::test::Check;

void CheckPids(const std::vector<std::string>& pids) {
  for (const std::string& pid : pids) {
    Check(!pid.empty());
    for (char c : pid) Check(c >= '0' && c <= '9');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  // The first two bytes choose the port, so matches are reachable.
  const int port = (data[0] << 8) | data[1];
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  CheckPids(quillon::proc::ParseLsofListeners(text, port));
  CheckPids(quillon::proc::ParseNetstatListeners(text, port));
  CheckPids(quillon::proc::ParseProcNetListeners(text, port));
  (void)quillon::proc::CommandMentionsPort(text, std::to_string(port));
  return 0;
}

// libFuzzer target: package.json from a cloned repository, as the npm-script
// route and the port scan read it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/run/package_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (int port : quillon::run::PortsOfScripts(bytes)) {
    if (port < 10 || port > 65535) std::abort();
  }
  const auto lookup = quillon::run::LookUpScript(bytes, "dev");
  if (lookup.text && !lookup.listed_or_unknowable) std::abort();
  return 0;
}

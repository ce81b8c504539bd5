// libFuzzer target: package.json from a cloned repository, as the npm-script
// route and the port scan read it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/run/package_json.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (int port : quillon::run::PortsOfScripts(bytes)) Check(port >= 10 && port <= 65535);
  const auto lookup = quillon::run::LookUpScript(bytes, "dev");
  Check(!lookup.text || lookup.listed_or_unknowable);
  return 0;
}

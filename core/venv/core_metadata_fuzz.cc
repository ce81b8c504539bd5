// libFuzzer target: a distribution's metadata headers and its version text,
// as a cloned repository's environment may hold anything there: the reader
// and the version's normal form never throw, and what they give turns back
// into JSON text for the reply once shown as UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/decode.h"
#include "core/testing/fuzz_check.h"
#include "core/venv/installed_dists.h"

using quillon::test::Check;
namespace venv = quillon::venv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const venv::CoreMetadata meta = venv::ParseCoreMetadata(input);
  if (meta.name) Check(meta.name->size() <= input.size());
  const std::string shown = venv::ShownVersion(meta.version.value_or(std::string(input)));
  // A normal form is never longer than what it came from by more than the
  // zeros and letters it adds (".post0", "rc0", ".dev0").
  Check(shown.size() <= input.size() + 16);
  const std::string name = venv::CanonicalProjectName(input);
  Check(name.size() <= input.size());
  const venv::Json entry{{"name", quillon::DecodeUtf8Lossy(name)},
                         {"version", quillon::DecodeUtf8Lossy(shown)}};
  (void)entry.dump();
  return 0;
}

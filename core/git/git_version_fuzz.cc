// libFuzzer target for ParseGitVersion: any text gives nothing or a
// version whose text form reads back as the same version.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/git/git_version.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto version = quillon::git::ParseGitVersion(input);
  if (!version) return 0;
  Check(version->major >= 0 && version->minor >= 0 && version->patch >= 0);
  const auto again =
      quillon::git::ParseGitVersion("git version " + quillon::git::VersionText(*version));
  Check(again && !(*again < *version) && !(*version < *again));
  return 0;
}

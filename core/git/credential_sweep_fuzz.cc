// libFuzzer target for the credential-sweep parsers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/git/credential_sweep.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::git;
  for (const std::string& key : StaleRuleKeys(input, kGithubCredentialMarker)) {
    Check(key.find(kGithubCredentialMarker) != std::string::npos);
    Check(key.find_first_of(" \t\n") == std::string::npos);
  }
  int removed = 0;
  const std::string kept = DropLinesWith(input, kGithubCredentialMarker, &removed);
  Check(kept.size() <= input.size() && removed >= 0);
  Check(kept.find(kGithubCredentialMarker) == std::string::npos);
  int again = -1;
  Check(DropLinesWith(kept, kGithubCredentialMarker, &again) == kept && again == 0);
  return 0;
}

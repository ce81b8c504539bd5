// libFuzzer target for the credential-sweep parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/git/credential_sweep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::git;
  for (const std::string& key : StaleRuleKeys(input, kGithubCredentialMarker)) {
    if (key.find(kGithubCredentialMarker) == std::string::npos) abort();
    if (key.find_first_of(" \t\n") != std::string::npos) abort();
  }
  int removed = 0;
  const std::string kept = DropLinesWith(input, kGithubCredentialMarker, &removed);
  if (kept.size() > input.size() || removed < 0) abort();
  if (kept.find(kGithubCredentialMarker) != std::string::npos) abort();
  int again = -1;
  if (DropLinesWith(kept, kGithubCredentialMarker, &again) != kept || again != 0) abort();
  return 0;
}

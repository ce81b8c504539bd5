// libFuzzer target for the credential-sweep parsers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/git/credential_sweep.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::git;
  const std::vector<std::string> hosts = {kGithubWebHost, "127.0.0.1:8443"};
  for (const std::string& key : StaleRuleKeys(input, hosts)) {
    Check(IsStaleGithubRule(key, hosts));
    Check(key.find_first_of(" \t\n") == std::string::npos);
  }
  int removed = 0;
  std::vector<std::string> dropped;
  const std::string kept = DropCredentialLines(input, hosts, &removed, &dropped);
  Check(kept.size() <= input.size() && removed >= 0);
  Check(dropped.size() == static_cast<size_t>(removed));
  for (const std::string& line : dropped) Check(UrlHoldsGithubCredential(line, hosts));
  int again = -1;
  Check(DropCredentialLines(kept, hosts, &again) == kept && again == 0);
  return 0;
}

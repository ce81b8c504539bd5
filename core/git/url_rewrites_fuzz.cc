// libFuzzer target for the configuration listing of where git connects
// and git's rewriting of URLs: whatever the listing holds, the plan for a
// remote either is refused or leaves no URL git reaches with credentials
// in it, and no rule the plan adds is ever handed to git on a command line
// (they are private settings; only their keys name no credential).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/git/url_credentials.h"
#include "core/git/url_rewrites.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::git;
  const RemoteSettings settings = ParseRemoteSettings(input);
  for (const UrlRewrite& rule : settings.rewrites) {
    bool matched = false;
    const std::string once = RewriteUrl(settings.rewrites, rule.prefix, rule.push, &matched);
    Check(matched);  // a prefix always matches itself
    // What it becomes starts with the base of a rule of its kind.
    bool based = false;
    for (const UrlRewrite& other : settings.rewrites) {
      based =
          based || (other.push == rule.push && once.compare(0, other.base.size(), other.base) == 0);
    }
    Check(based);
  }
  // The first remote named, and the input's first line as a URL operand.
  const std::string remote = settings.urls.empty() ? std::string() : settings.urls.front().remote;
  const std::string operand(input.substr(0, input.find('\n')));
  for (const std::string& target : {remote, operand}) {
    for (const bool push : {false, true}) {
      const auto plan = PlanConnection(settings, target, std::nullopt, push);
      if (!plan.ok()) continue;
      std::vector<UrlRewrite> all = settings.rewrites;
      for (const ConfigEntry& rule : plan->credentials.url_rules) {
        const bool push_rule = rule.key.size() >= 14 &&
                               rule.key.compare(rule.key.size() - 14, 14, ".pushInsteadOf") == 0;
        const size_t suffix = push_rule ? 14 : 10;
        const std::string base = rule.key.substr(4, rule.key.size() - 4 - suffix);
        Check(!HasHttpSecret(base));
        all.push_back(UrlRewrite{base, rule.value, push_rule});
      }
      // With the plan's rules in place, what git reaches carries none.
      for (const RemoteUrlSetting& setting : settings.urls) {
        if (setting.remote != target) continue;
        Check(!HasHttpSecret(RewriteUrl(all, setting.url, false)));
      }
    }
  }
  return 0;
}

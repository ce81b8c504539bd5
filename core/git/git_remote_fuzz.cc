// libFuzzer target for ParseRemoteList and the remote URLs of ParseRemoteSettings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/git/git_remote.h"
#include "core/git/url_rewrites.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const quillon::git::RemoteEntry& e : quillon::git::ParseRemoteList(input)) {
    // Names and URLs come from one line each and never span a tab or a line.
    Check(e.name.find('\n') == std::string::npos && e.url.find('\n') == std::string::npos);
    Check(e.name.find('\t') == std::string::npos && e.url.find('\t') == std::string::npos);
    Check(e.url.find(' ') == std::string::npos);
    Check(input.find(e.url) != std::string_view::npos);
  }
  for (const quillon::git::RemoteUrlSetting& s : quillon::git::ParseRemoteSettings(input).urls) {
    // A setting never spans records, and its name ends before the line feed.
    Check(!s.remote.empty() && s.remote.find('\n') == std::string::npos);
    Check(s.remote.find('\0') == std::string::npos && s.url.find('\0') == std::string::npos);
    Check(input.find(s.url) != std::string_view::npos);
  }
  return 0;
}

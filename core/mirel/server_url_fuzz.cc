// libFuzzer target: the panel's checks of outside text (the start's server
// URL, a peer address, the history limit, an upload's file name, a
// conversation id to delete).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/mirel/conversations.h"
#include "core/mirel/panel_input.h"
#include "core/mirel/upload_files.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const quillon::Status url = quillon::mirel::CheckServerUrl(input);
  if (url.ok()) {
    // An accepted URL names its host before any "@" (no user part).
    const std::size_t start = input.find("//") + 2;
    const std::size_t end = input.find_first_of("/?#", start);
    Check(input.substr(start, end == std::string_view::npos ? end : end - start).find('@') ==
          std::string_view::npos);
  }
  (void)quillon::mirel::IsLoopbackAddress(input);
  const quillon::Result<long long> limit = quillon::mirel::ParseHistoryLimit(input);
  if (limit.ok()) Check(*limit >= 0);
  const std::string name = quillon::mirel::SanitizeUploadName(input);
  Check(!name.empty() && name.size() <= quillon::mirel::kMaxUploadNameBytes);
  Check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  Check(name.front() != '.');
  for (unsigned char c : name) Check(c >= 0x20 && c != 0x7f);
  if (quillon::mirel::IsBridgeConversationId(input)) {
    // What reaches the store's delete never names a path outside it.
    Check(input.starts_with("mirel_") && input.size() <= quillon::mirel::kMaxConversationIdBytes);
    Check(input.find('/') == std::string_view::npos && input.find("..") == std::string_view::npos);
    for (unsigned char c : input) Check(c >= 0x20 && c != 0x7f && c != '\\');
  }
  return 0;
}

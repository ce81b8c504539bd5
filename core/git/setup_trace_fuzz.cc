// libFuzzer target for ParseSetupTrace: any text that names a git folder
// gives a place whose paths are absolute (or all empty: unknown), and the
// parse never reads outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/git/setup_trace.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto place = quillon::git::ParseSetupTrace(input);
  if (!place) {
    // A first line naming a git folder is never missed.
    Check(input.find("setup: git_dir: ") == std::string_view::npos ||
          input.find("setup: git_dir: ") != input.find("setup: "));
    return 0;
  }
  const bool unknown = place->git_dir.empty();
  Check(unknown == place->common_dir.empty());
  Check(!unknown || place->top.empty());
  for (const std::string* path : {&place->git_dir, &place->common_dir, &place->top}) {
    Check(path->empty() || path->front() == '/');
  }
  return 0;
}

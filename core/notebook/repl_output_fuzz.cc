// libFuzzer target: a kernel's raw output bytes through the line splitter,
// the end-marker removal, the prompt cleaning and the event framing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/decode.h"
#include "core/notebook/repl_output.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::notebook;
  // Feed in two chunks split at a point the input chooses.
  const size_t cut = size ? data[0] % (size + 1) : 0;
  LineSplitter splitter(64);
  std::vector<std::string> lines;
  splitter.Feed(input.substr(0, cut), &lines);
  splitter.Feed(input.substr(cut), &lines);
  splitter.Finish(&lines);
  for (const std::string& line : lines) {
    Check(!line.empty());
    Check(line.find('\r') == std::string::npos);
    const size_t lf = line.find('\n');
    Check(lf == std::string::npos || lf == line.size() - 1);
    Check(quillon::DecodeUtf8Lossy(line) == line);
    bool found = false;
    const std::string rest = RemoveSentinels(line, &found);
    bool again = false;
    RemoveSentinels(rest, &again);
    Check(rest.size() <= line.size());
    const std::string cleaned = CleanReplOutput(rest);
    Check(cleaned.size() <= rest.size());
    const std::string frame = EventFrame("stdout", cleaned);
    // One "data:" line ending in an empty line.
    Check(frame.rfind("data: {", 0) == 0);
    Check(frame.find('\n') == frame.size() - 2);
  }
  return 0;
}

// libFuzzer target: the server-log line reader (LogLineSplitter fed in
// pieces of every size) and the secret masking applied to each line.
//
// Input: the first byte picks the read size and the line cap, the rest is
// the log's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/console/log_lines.h"
#include "core/console/log_redact.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const size_t step = 1 + (data[0] & 0x0f);
  const size_t max_line = 4 + (data[0] >> 4) * 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<std::string> whole = quillon::console::SplitLogText(bytes, max_line);
  quillon::console::LogLineSplitter splitter(max_line);
  std::vector<std::string> pieces;
  for (size_t i = 0; i < bytes.size(); i += step) splitter.Feed(bytes.substr(i, step), &pieces);
  Check(splitter.held() <= max_line);
  splitter.Flush(&pieces);
  // Where the reads fall changes nothing.
  Check(pieces == whole);

  for (const std::string& line : whole) {
    Check(line.size() <= max_line);
    Check(line.find_first_of("\r\n") == std::string::npos);
    Check(quillon::console::DecodeUtf8Dropping(line) == line);  // valid UTF-8
    const std::string masked = quillon::console::RedactLogLine(line);
    Check(quillon::console::DecodeUtf8Dropping(masked) == masked);
    Check(quillon::console::RedactLogLine(masked) == masked);
  }
  return 0;
}

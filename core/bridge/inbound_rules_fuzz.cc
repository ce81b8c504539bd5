// Fuzz target for the inbound readers of network text: the mention rule
// over a message's content and mention entries, and the ASCII JSON writer
// of the fallback body. Input: entries separated by NUL bytes, the last
// one is the content. Checks: no crash, and the writer's output is ASCII.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/inbound_rules.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      parts.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string content = parts.back();
  parts.pop_back();
  (void)quillon::bridge::MentionsAgent("Quillon", parts, content);
  (void)quillon::bridge::MentionsAgent(parts.empty() ? "" : parts.front(), parts, content);
  const std::string json = quillon::bridge::FallbackMessageBody(content, content, "m");
  for (char c : json) Check(static_cast<unsigned char>(c) < 0x80);
  return 0;
}

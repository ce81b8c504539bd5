// libFuzzer target: SplitShellWords on arbitrary command fragments, and
// ShellQuote as its inverse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/shell_split.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  if (quillon::SplitShellWords(text, &words).ok()) {
    // Quotes, escapes and separators are removed, never added.
    std::size_t total = 0;
    for (const std::string& w : words) total += w.size();
    Check(total <= size && words.size() <= size);
    // Quoting every word and splitting again gives the same words back.
    std::string joined;
    for (const std::string& w : words) {
      if (!joined.empty()) joined += ' ';
      joined += quillon::ShellQuote(w);
    }
    std::vector<std::string> again;
    Check(quillon::SplitShellWords(joined, &again).ok());
    Check(again == words);
  }
  // Any text quoted is exactly one word.
  std::vector<std::string> one;
  Check(quillon::SplitShellWords(quillon::ShellQuote(text), &one).ok());
  Check(one.size() == 1 && one[0] == text);
  return 0;
}

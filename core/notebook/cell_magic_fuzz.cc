// libFuzzer target: PreprocessMagic and PythonStrLiteral on arbitrary cell
// text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/decode.h"
#include "core/notebook/cell_magic.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string literal = quillon::notebook::PythonStrLiteral(input);
  // One quoted literal on one line: no raw line end, quotes at both ends.
  Check(literal.size() >= 2 && literal.front() == literal.back());
  Check(literal.find('\n') == std::string::npos && literal.find('\r') == std::string::npos);
  Check(quillon::DecodeUtf8Lossy(literal) == literal);
  const std::string program = quillon::notebook::PreprocessMagic(input);
  // A cell without magics comes back as it was.
  if (input.find('!') == std::string_view::npos && input.find("%%") == std::string_view::npos) {
    Check(program == input);
  }
  return 0;
}

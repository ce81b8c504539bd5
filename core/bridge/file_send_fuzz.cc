// libFuzzer target: the file-name, suffix, MIME and base64 helpers on
// arbitrary path text (the path comes from a request).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bridge/file_send.h"
#include "core/bridge/secret_text.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string name = quillon::bridge::PathName(input);
  Check(name.find('/') == std::string::npos);
  Check(name != ".");
  const std::string suffix = quillon::bridge::PathSuffix(input);
  Check(suffix.empty() || (suffix.front() == '.' && suffix.size() >= 2 && name.ends_with(suffix) &&
                           suffix.size() < name.size()));
  Check(!quillon::bridge::MimeTypeFor(input).empty());
  const std::string b64 = quillon::bridge::Base64Encode(input);
  Check(b64.size() == (size + 2) / 3 * 4);
  const size_t half = size / 2;
  const std::string redacted = quillon::bridge::RedactSecrets(
      input, {std::string(input.substr(0, half)), std::string(input.substr(half))});
  // A secret left whole outside the marks would be a leak (one made of the
  // marks' own characters may legitimately reappear).
  const std::string_view first = input.substr(0, half);
  if (half >= 4 && first.find_first_of("[]") == std::string_view::npos &&
      std::string_view("redacted").find(first) == std::string_view::npos) {
    Check(redacted.find(first) == std::string::npos);
  }
  return 0;
}

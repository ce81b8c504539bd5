// libFuzzer target: the streaming JSON reader against the library's parser
// (ParseJsonDocument) on arbitrary text, fed whole and in two pieces cut
// anywhere: all three agree on whether the text is one JSON document, and
// the value the reader's events build is the library's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json_stream.h"
#include "core/testing/fuzz_check.h"
#include "core/testing/json_build.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const size_t cut = data[0] % size;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::optional<quillon::JsonValue> library = quillon::ParseJsonDocument(input);
  quillon::test::JsonBuild whole, split;
  quillon::JsonStreamReader whole_reader(&whole), split_reader(&split);
  const bool whole_ok = whole_reader.Feed(input) && whole_reader.Finish();
  const bool split_ok = split_reader.Feed(input.substr(0, cut)) &&
                        split_reader.Feed(input.substr(cut)) && split_reader.Finish();
  // The library takes a NUL byte outside a string for the end of the text
  // (`[]\0x` reads as `[]`); the reader, like Python's json, refuses it.
  if (input.find('\0') == std::string_view::npos) {
    Check(whole_ok == library.has_value());
  } else if (whole_ok) {
    Check(library.has_value());
  }
  Check(split_ok == whole_ok);
  if (!whole_ok || !library) return 0;
  Check(whole.value.value() == *library);
  Check(split.value.value() == *library);
  return 0;
}

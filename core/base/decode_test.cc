#include "core/base/decode.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

TEST(DecodeTest, Utf8Lossy) {
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii", "plain text", "plain text"},
      {"empty", "", ""},
      {"valid two byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"valid cjk", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"valid four byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"overlong lead", "\xC0\xAF", R + R},
      {"truncated at end", "x\xE4\xB8", "x" + R},
      {"truncated mid", "\xE4\xB8x", R + "x"},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above max", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid lead ff", "\xFF", R},
      {"latin1 word", "na\xEFve", "na" + R + "ve"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeUtf8Lossy(c.input), c.want) << "case: " << c.name;
  }
}

TEST(DecodeTest, AsciiPrefixFindsTheFirstHighByteAnywhere) {
  // Sixteen bytes, then eight, then one at a time.
  for (size_t at = 0; at < 70; ++at) {
    const std::string text = std::string(at, 'a') + "\x80" + std::string(69 - at, 'b');
    EXPECT_EQ(AsciiPrefix(text), at);
    EXPECT_EQ(AsciiPrefix(std::string_view(text.data(), at)), at);
  }
}

TEST(DecodeTest, Newlines) {
  const Case cases[] = {
      {"lf kept", "a\nb\n", "a\nb\n"},
      {"crlf", "a\r\nb\r\n", "a\nb\n"},
      {"lone cr", "10%\r20%\rdone\n", "10%\n20%\ndone\n"},
      {"cr then crlf", "a\r\r\n", "a\n\n"},
      {"trailing cr", "a\r", "a\n"},
      {"no end", "tail", "tail"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeNewlines(c.input), c.want) << "case: " << c.name;
  }
}

TEST(DecodeTest, OutputDecodesThenNormalizes) {
  EXPECT_EQ(DecodeOutput("ok\r\n\xFFz\r"), "ok\n\xEF\xBF\xBDz\n");
}

}  // namespace
}  // namespace quillon

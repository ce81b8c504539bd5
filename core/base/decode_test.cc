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

TEST(DecodeTest, CountCodePointsOfLongMixedText) {
  // Blocks count their continuation bytes 255 at a time: texts well past
  // that, with every length's tail, against a byte-at-a-time count.
  std::string text;
  // 0xBF and 0xC0 stand on either side of the continuation range.
  const std::string pieces[] = {"a",    "\xc3\xa9", "\xe5\x90\x8d", "\xf0\x9f\x98\x80",
                                "\x80", "\xff",     "\xe2\x80\xbf", "\xc0"};
  for (size_t i = 0; text.size() < 9000; ++i) text += pieces[(i * 7 + i / 5) % 8];
  for (size_t n : {size_t{0}, size_t{15}, size_t{16}, size_t{17}, size_t{4079}, size_t{4080},
                   size_t{4081}, size_t{8191}, text.size()}) {
    const std::string_view part(text.data(), n);
    size_t want = 0;
    for (char c : part) want += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_EQ(CountCodePoints(part), want) << n;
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

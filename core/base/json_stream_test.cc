#include "core/base/json_stream.h"

#include <gtest/gtest.h>

#include "core/testing/json_build.h"

namespace quillon {
namespace {

// The reader's verdict and value, fed in pieces of `piece` bytes.
std::optional<JsonValue> Read(std::string_view text, size_t piece) {
  test::JsonBuild build;
  JsonStreamReader reader(&build);
  for (size_t at = 0; at < text.size(); at += piece) reader.Feed(text.substr(at, piece));
  if (!reader.Finish()) return std::nullopt;
  return build.value.value();
}

// Every case is judged as the library's parser judges it, in pieces of
// every size from 1 to 7 bytes and whole.
TEST(JsonStreamTest, AgreesWithTheLibrary) {
  const char* cases[] = {
      "[]",
      " {} ",
      "0",
      "-0",
      "1.5e3",
      "-1E-2",
      "01",
      "1.",
      ".5",
      "1e",
      "-",
      "+1",
      "1e999",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      "true",
      "tru",
      "truex",
      "nul",
      "null ",
      "\"a\\u00e9\\ud83d\\ude00\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"a\nb\"",
      "\"\xC3\xA9\"",
      "\"\xC3\"",
      "\"\xE0\x80\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF0\x9F\x98\x80\"",
      "\xEF\xBB\xBF[]",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "{1:2}",
      "[1 2]",
      "[1][2]",
      "{\"z\":1,\"a\":{\"b\":[null,true]},\"z\":3}",
      "[\"\\u0000\"]",
      "",
      "   ",
      "[",
      "]",
      "{\"a\":[1,{\"b\":\"c\"}]}",
      "NaN",
      "[Infinity]",
  };
  for (const char* text : cases) {
    const std::optional<JsonValue> library = ParseJsonDocument(text);
    for (size_t piece = 1; piece <= 8; ++piece) {
      const std::optional<JsonValue> ours = Read(text, piece);
      ASSERT_EQ(ours.has_value(), library.has_value()) << text << " in pieces of " << piece;
      if (ours) {
        EXPECT_EQ(*ours, *library) << text;
      }
    }
  }
}

// Where the library stops early, the reader does not: a NUL byte is no
// end of the text (Python's json refuses it too).
TEST(JsonStreamTest, ANulByteEndsNothing) {
  EXPECT_FALSE(Read(std::string("[]\0x", 4), 1));
  EXPECT_FALSE(Read(std::string("[]\0", 3), 2));
}

TEST(JsonStreamTest, DepthAndTextLimits) {
  EXPECT_TRUE(Read(std::string(512, '[') + std::string(512, ']'), 4096));
  EXPECT_FALSE(Read(std::string(513, '[') + std::string(513, ']'), 4096));
  // A string past the text limit reaches the handler cut, with its start.
  struct Cut final : JsonStreamHandler {
    std::string seen;
    bool cut = false;
    bool Open(bool) override { return true; }
    bool Close() override { return true; }
    bool Key(std::string&&, bool) override { return true; }
    bool Scalar(JsonValue&& v, bool c) override {
      seen = v.get<std::string>();
      cut = c;
      return true;
    }
  } handler;
  JsonStreamReader reader(&handler, kJsonDepthLimit, 4);
  EXPECT_TRUE(reader.Feed("\"abcdefgh\""));
  EXPECT_TRUE(reader.Finish());
  EXPECT_EQ(handler.seen, "abcd");
  EXPECT_TRUE(handler.cut);
}

TEST(JsonStreamTest, Utf8PiecesEndBetweenSequences) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xFF";
  for (size_t piece = 1; piece <= 5; ++piece) {
    Utf8Pieces pieces;
    std::string joined, part;
    for (size_t at = 0; at < text.size(); at += piece) {
      pieces.Take(std::string_view(text).substr(at, piece), &part);
      // Every part handed out starts and ends between characters.
      if (!part.empty()) {
        EXPECT_NE(static_cast<unsigned char>(part[0]) & 0xC0, 0x80u);
      }
      joined += part;
    }
    pieces.Finish(&part);
    joined += part;
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
}  // namespace quillon

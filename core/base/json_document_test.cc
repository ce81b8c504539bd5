#include "core/base/json_document.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon {
namespace {

TEST(JsonDocumentTest, Parse) {
  const struct {
    const char* bytes;
    bool ok;
  } cases[] = {
      {R"({"a": [1, "x"]})", true},
      {"[1, 2]", true},
      {"\"text\"", true},
      {"{not json", false},
      {"", false},
      {"\xEF\xBB\xBF{}", false},     // a byte order mark, as json.loads refuses it
      {"{\"a\": \"\xFF\"}", false},  // not UTF-8
      {"{\"a\": 1} trailing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseJsonDocument(c.bytes).has_value(), c.ok) << c.bytes;
  const auto doc = ParseJsonDocument(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->dump(), R"({"b":3,"a":2})");  // written order, the last value wins
}

std::string Nested(size_t depth, char open, char close, std::string_view middle = "") {
  return std::string(depth, open) + std::string(middle) + std::string(depth, close);
}

TEST(JsonDocumentTest, NestingBudget) {
  // At the budget a document reads; one level more, or far more, and it is
  // unreadable before anything is built.
  EXPECT_TRUE(ParseJsonDocument(Nested(kJsonDepthLimit, '[', ']')));
  EXPECT_FALSE(ParseJsonDocument(Nested(kJsonDepthLimit + 1, '[', ']')));
  for (size_t depth : {10'000, 50'000, 200'000}) {
    EXPECT_FALSE(ParseJsonDocument("{\"scripts\": " + Nested(depth, '[', ']') + "}")) << depth;
  }
  std::string objects;
  for (size_t i = 0; i < kJsonDepthLimit; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kJsonDepthLimit, '}');
  EXPECT_TRUE(ParseJsonDocument(objects));
  EXPECT_FALSE(ParseJsonDocument("[" + objects + "]"));
  const struct {
    std::string text;
    size_t limit;
    bool within;
  } cases[] = {
      {"[]", 1, true},
      {"[[]]", 1, false},
      {"[{}]", 1, false},
      {"[],[],[]", 1, true},            // side by side, never two open
      {R"(["[[[", "{{{"])", 1, true},   // brackets inside strings do not count
      {R"(["\"[[[", "\\"])", 1, true},  // nor after an escaped quote
      {R"(["\\", [[]]])", 2, false},    // an escaped backslash ends nothing
      {"]]]][[", 2, true},              // stray closers never go below 0
      {"]]]][[[", 2, false},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonNestingWithin(c.text, c.limit), c.within) << c.text << " " << c.limit;
  }
}

TEST(JsonDocumentTest, Truthiness) {
  for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(JsonTruthy(*ParseJsonDocument(falsy))) << falsy;
  }
  for (const char* truthy : {"true", "1", "-1", "0.5", "\"x\"", "[0]", "{\"a\": null}"}) {
    EXPECT_TRUE(JsonTruthy(*ParseJsonDocument(truthy))) << truthy;
  }
}

}  // namespace
}  // namespace quillon

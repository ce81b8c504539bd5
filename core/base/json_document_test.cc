#include "core/base/json_document.h"

#include <gtest/gtest.h>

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

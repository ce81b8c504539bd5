#include "core/venv/package_parsers.h"

#include <gtest/gtest.h>

namespace quillon::venv {
namespace {

using Entries = std::vector<PackageEntry>;

TEST(PipJsonTest, SystemListFindsTheArray) {
  struct Case {
    const char* output;
    const char* expected;  // dumped JSON, or nullptr for no answer
  };
  const Case cases[] = {
      {"[{\"name\": \"pip\", \"version\": \"24.0\"}]\n",
       "[{\"name\":\"pip\",\"version\":\"24.0\"}]"},
      {"  []  ", "[]"},
      {"WARNING: notice\n[{\"name\": \"a\", \"version\": \"1\"}]",
       "[{\"name\":\"a\",\"version\":\"1\"}]"},
      {"[{\"name\": \"a\"}]\nWARNING: after", nullptr},  // text after the array
      {"{\"name\": \"a\"}", nullptr},                    // an object is no list
      {"", nullptr},
      {"no json here", nullptr},
      {"note {\"a\": [1]}", nullptr},  // from the first "[": "[1]}" does not parse
  };
  for (const Case& c : cases) {
    const std::optional<Json> got = ParseSystemPipList(c.output);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got) << c.output;
    } else {
      ASSERT_TRUE(got) << c.output;
      EXPECT_EQ(got->dump(), c.expected);
    }
  }
}

TEST(PipJsonTest, KeepsKeyOrderAndRefusesDeepNesting) {
  const std::optional<Json> v = ParseJson("{\"z\": 1, \"a\": 2}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), "{\"z\":1,\"a\":2}");
  EXPECT_FALSE(ParseJson(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(GoListTest, FieldsPerLine) {
  const Entries got = ParseGoModules(
      "example.com/app\r\n"
      "golang.org/x/text v0.14.0\n"
      "\n"
      "   \t\n"
      "github.com/a/b v1.2.3 => ../b v0.0.0\n");
  EXPECT_EQ(got, (Entries{{"example.com/app", "unknown"},
                          {"golang.org/x/text", "v0.14.0"},
                          {"github.com/a/b", "v1.2.3"}}));
  EXPECT_TRUE(ParseGoModules("  \n ").empty());
}

TEST(CargoTest, OnlyTheDependenciesSection) {
  const char* toml =
      "[package]\r\n"
      "name = \"app\"\n"
      "[dependencies]\n"
      "serde = \"1.0\"\n"
      "tokio = { version = \"1\", features = [\"full\"] }\n"
      "# pinned = \"2\"\n"
      "shared.workspace = true\n"
      "[dev-dependencies]\n"
      "criterion = \"0.5\"\n"
      "[dependencies.extra]\n"
      "version = \"3\"\n"
      "  [dependencies]  \n"
      "rand=\"\"0.8\"\"\n";
  const std::optional<Entries> got = ParseCargoDependencies(toml);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Entries{{"serde", "1.0"},
                           {"tokio", "{ version = \"1\", features = [\"full\"] }"},
                           {"# pinned", "2"},
                           {"shared.workspace", "true"},
                           {"rand", "0.8"}}));
  EXPECT_FALSE(ParseCargoDependencies("[dependencies]\nx = \"\xff\"\n"));
  EXPECT_EQ(ParseCargoDependencies("[package]\nname = \"x\"\n")->size(), 0u);
}

TEST(NpmListTest, DependenciesInDocumentOrder) {
  const std::optional<Entries> got = ParseNpmList(
      "{\"name\": \"app\", \"dependencies\": {\"zod\": {\"version\": \"3.22.4\"},"
      " \"axios\": {\"version\": \"1.6.0\"}, \"missing\": {}}}");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Entries{{"zod", "3.22.4"}, {"axios", "1.6.0"}, {"missing", "unknown"}}));
  EXPECT_EQ(ParseNpmList("{\"name\": \"app\"}")->size(), 0u);
  const char* unusable[] = {"", "[1]", "{\"dependencies\": null}",
                            "{\"dependencies\": {\"a\": \"1\"}}", "{not json"};
  for (const char* text : unusable) EXPECT_FALSE(ParseNpmList(text)) << text;
}

TEST(NpmListTest, ManifestListsBothSectionsAsWritten) {
  const std::optional<Entries> got = ParsePackageManifest(
      "{\"devDependencies\": {\"jest\": \"^29\"}, \"dependencies\": {\"react\": \"^18.2.0\","
      " \"jest\": \"^28\", \"odd\": 3}}");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Entries{{"react", "^18.2.0"}, {"jest", "^28"}, {"odd", 3}, {"jest", "^29"}}));
  EXPECT_FALSE(ParsePackageManifest("[]"));
  EXPECT_FALSE(ParsePackageManifest("{\"dependencies\": []}"));
  EXPECT_EQ(ParsePackageManifest("{}")->size(), 0u);
}

}  // namespace
}  // namespace quillon::venv

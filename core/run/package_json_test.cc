#include "core/run/package_json.h"

#include <gtest/gtest.h>

namespace quillon::run {
namespace {

TEST(PackageJsonTest, LookUpScript) {
  const struct {
    std::optional<std::string> doc;
    const char* name;
    bool listed;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"scripts": {"dev": "vite --port 5173"}})", "dev", true, "vite --port 5173"},
      {R"({"scripts": {"dev": "vite"}})", "serve", false, std::nullopt},
      {R"({"name": "no scripts"})", "serve", false, std::nullopt},
      {R"({"scripts": {"dev": 5}})", "dev", true, std::nullopt},
      {R"({"scripts": ["serve"]})", "serve", true, std::nullopt},
      {R"({"scripts": ["dev"]})", "serve", false, std::nullopt},
      {R"({"scripts": "preserve"})", "serve", true, std::nullopt},
      {R"({"scripts": null})", "serve", true, std::nullopt},
      {R"({"scripts": 3})", "serve", true, std::nullopt},
      {R"([1, 2])", "serve", true, std::nullopt},
      {"{not json", "serve", true, std::nullopt},
      {"\xEF\xBB\xBF{\"scripts\": {}}", "serve", true, std::nullopt},
      {"{\"scripts\": {\"a\": \"\xFF\"}}", "a", true, std::nullopt},  // not UTF-8
      {std::nullopt, "serve", true, std::nullopt},
      {R"({"scripts": {"dev": "a", "dev": "b"}})", "dev", true, "b"},  // the last one counts
  };
  for (const auto& c : cases) {
    const ScriptLookup got = LookUpScript(c.doc, c.name);
    EXPECT_EQ(got.listed_or_unknowable, c.listed) << c.doc.value_or("(none)");
    EXPECT_EQ(got.text, c.text) << c.doc.value_or("(none)");
  }
}

TEST(PackageJsonTest, PortsOfScriptsStopAtTheFirstScriptThatIsNotText) {
  EXPECT_EQ(PortsOfScripts(R"({"scripts": {"a": "--port 4000", "b": 5, "c": "-p 8000"}})"),
            (PortSet{4000}));
  EXPECT_EQ(PortsOfScripts(R"({"scripts": {"dev": "vite --port 5173", "api": "PORT=3000 x"}})"),
            (PortSet{3000, 5173}));
  EXPECT_EQ(PortsOfScripts(R"({"scripts": null})"), PortSet{});
  EXPECT_EQ(PortsOfScripts("\xEF\xBB\xBF{\"scripts\": {\"a\": \"port=4000\"}}"), PortSet{});
  EXPECT_EQ(PortsOfScripts("[1]"), PortSet{});
}

TEST(PackageJsonTest, DeepDocumentIsUnknowable) {
  // Beside a listed script that names a port: the whole document is
  // unreadable, whichever member is deep.
  for (size_t depth : {513, 50'000, 200'000}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const std::string doc = R"({"scripts": {"dev": "vite --port 5173"}, "x": )" + deep + "}";
    const ScriptLookup got = LookUpScript(doc, "missing");
    EXPECT_TRUE(got.listed_or_unknowable) << depth;
    EXPECT_EQ(got.text, std::nullopt);
    EXPECT_EQ(PortsOfScripts(doc), PortSet{}) << depth;
    EXPECT_TRUE(LookUpScript(R"({"scripts": )" + deep + "}", "dev").listed_or_unknowable);
  }
  const std::string at = std::string(510, '[') + std::string(510, ']');
  const std::string doc = R"({"scripts": {"dev": "vite --port 5173"}, "x": )" + at + "}";
  EXPECT_FALSE(LookUpScript(doc, "missing").listed_or_unknowable);
  EXPECT_EQ(PortsOfScripts(doc), PortSet{5173});
}

}  // namespace
}  // namespace quillon::run

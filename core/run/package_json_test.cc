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

}  // namespace
}  // namespace quillon::run

#include "core/venv/package_parsers.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillon::venv {
namespace {

using MakeReader = std::function<std::unique_ptr<PieceReader>()>;

// The listing's entries dumped, or "none" when the input is of no use. Read
// whole and again in pieces of every size from 1 to 9 bytes: a pipe or a
// file may cut the input inside a character, a token or a line, and every
// cut must give the same answer.
std::string Listed(const MakeReader& make, std::string_view input) {
  const std::unique_ptr<PieceReader> whole = make();
  const std::optional<PackageList> list = ReadWhole(*whole, input);
  std::string answer = list ? list->entries.dump() : "none";
  for (size_t piece = 1; piece <= 9; ++piece) {
    const std::unique_ptr<PieceReader> reader = make();
    for (size_t at = 0; at < input.size(); at += piece) reader->Feed(input.substr(at, piece));
    const std::optional<PackageList> again = reader->Finish();
    EXPECT_EQ(again ? again->entries.dump() : "none", answer) << "pieces of " << piece;
  }
  return answer;
}

struct Case {
  const char* input;
  const char* expected;  // dumped entries, or "none"
};

void ExpectCases(const MakeReader& make, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Listed(make, c.input), c.expected) << c.input;
}

TEST(PipJsonTest, SystemListFindsTheArray) {
  ExpectCases([] { return PipListReader(true); },
              {
                  {"[{\"name\": \"pip\", \"version\": \"24.0\"}]\n",
                   "[{\"name\":\"pip\",\"version\":\"24.0\"}]"},
                  {"  []  ", "[]"},
                  {"WARNING: notice\n[{\"name\": \"a\", \"version\": \"1\"}]",
                   "[{\"name\":\"a\",\"version\":\"1\"}]"},
                  {"[{\"name\": \"a\"}]\nWARNING: after", "none"},  // text after the array
                  {"{\"name\": \"a\"}", "none"},                    // an object is no list
                  {"", "none"},
                  {"no json here", "none"},
                  {"note {\"a\": [1]}", "none"},  // from the first "[": "[1]}" does not parse
                  {"\xEF\xBB\xBF[]", "[]"},       // the notice before "[" may be anything
              });
}

TEST(PipJsonTest, EnvironmentListIsOneArrayWhoseItemsAreChecked) {
  ExpectCases([] { return PipListReader(false); },
              {
                  // Items that are not objects with a text name are passed over;
                  // the others keep every member, in pip's order.
                  {"[5, null, \"x\", [1], {\"name\": [1]}, {\"version\": \"1\"}, {\"name\": 3},"
                   " {\"version\": \"2\", \"name\": \"b\", \"editable_project_location\": \"/p\"}]",
                   "[{\"version\":\"2\",\"name\":\"b\",\"editable_project_location\":\"/p\"}]"},
                  {"WARNING: x\n[]", "none"},  // no search for "[" here
                  {"\xEF\xBB\xBF[]", "none"},  // a byte order mark is not JSON
                  {"[{\"name\": \"caf\xC3\xA9\"}, {\"name\": \"\xFF\"}]",
                   "[{\"name\":\"caf\xC3\xA9\"},{\"name\":\"\xEF\xBF\xBD\"}]"},    // U+FFFD
                  {"[{\"name\": \"a\", \"name\": \"b\"}]", "[{\"name\":\"b\"}]"},  // the last one
                  {"[{\"name\": \"\\ud83d\\ude00\"}]", "[{\"name\":\"\xF0\x9F\x98\x80\"}]"},
                  {"[{\"name\": \"\\ud83d\"}]", "none"},  // a lone surrogate
                  {"[1e999]", "none"},                    // out of a double's range
                  {"[NaN]", "none"},
                  {"[{\"name\": \"a\"}] 3", "none"},
                  {"[{\"name\": \"a\"}", "none"},
              });
}

TEST(PipJsonTest, NestingPastTheLimitIsNotJson) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(Listed([] { return PipListReader(false); }, deep), "none");
  const std::string at_limit = "[" + std::string(511, '[') + std::string(511, ']') + "]";
  EXPECT_EQ(Listed([] { return PipListReader(false); }, at_limit), "[]");
}

TEST(GoListTest, FieldsPerLine) {
  ExpectCases([] { return GoModulesReader(); },
              {
                  {"example.com/app\r\n"
                   "golang.org/x/text v0.14.0\n"
                   "\n"
                   "   \t\n"
                   "github.com/a/b v1.2.3 => ../b v0.0.0\r"
                   "last v9",
                   "[{\"name\":\"example.com/app\",\"version\":\"unknown\"},"
                   "{\"name\":\"golang.org/x/text\",\"version\":\"v0.14.0\"},"
                   "{\"name\":\"github.com/a/b\",\"version\":\"v1.2.3\"},"
                   "{\"name\":\"last\",\"version\":\"v9\"}]"},
                  {"  \n ", "[]"},
                  {"a v\xFF\n", "none"},  // not UTF-8
                  {"caf\xC3\xA9 v1\n", "[{\"name\":\"caf\xC3\xA9\",\"version\":\"v1\"}]"},
              });
}

TEST(CargoTest, OnlyTheDependenciesSection) {
  ExpectCases([] { return CargoDependenciesReader(); },
              {
                  {"[package]\r\n"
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
                   "rand=\"\"0.8\"\"",
                   "[{\"name\":\"serde\",\"version\":\"1.0\"},"
                   "{\"name\":\"tokio\",\"version\":\"{ version = \\\"1\\\", features = "
                   "[\\\"full\\\"] }\"},"
                   "{\"name\":\"# pinned\",\"version\":\"2\"},"
                   "{\"name\":\"shared.workspace\",\"version\":\"true\"},"
                   "{\"name\":\"rand\",\"version\":\"0.8\"}]"},
                  {"[dependencies]\nx = \"\xff\"\n", "none"},
                  {"[package]\nname = \"x\"\n", "[]"},
              });
}

TEST(NpmListTest, DependenciesInDocumentOrder) {
  ExpectCases(
      [] { return NpmListReader(); },
      {
          {"{\"name\": \"app\", \"dependencies\": {\"zod\": {\"version\": \"3.22.4\"},"
           " \"axios\": {\"resolved\": {\"version\": \"no\"}, \"version\": \"1.6.0\"},"
           " \"missing\": {}}}",
           "[{\"name\":\"zod\",\"version\":\"3.22.4\"},{\"name\":\"axios\",\"version\":\"1.6.0\"},"
           "{\"name\":\"missing\",\"version\":\"unknown\"}]"},
          {"{\"name\": \"app\"}", "[]"},
          // npm's error report without a listing: the manifest is read instead.
          {"{\"error\": {\"code\": \"ELSPROBLEMS\", \"summary\": \"x\"}}", "none"},
          // With one, the listing counts (npm lists and fails on problems).
          {"{\"error\": {\"code\": \"ELSPROBLEMS\"}, \"dependencies\": {\"a\": {\"version\": "
           "\"1\"}}}",
           "[{\"name\":\"a\",\"version\":\"1\"}]"},
          {"{\"dependencies\": {\"a\": {\"version\": \"1\"}, \"a\": {\"version\": \"2\"}}}",
           "[{\"name\":\"a\",\"version\":\"2\"}]"},
          {"", "none"},
          {"[1]", "none"},
          {"3", "none"},
          {"{\"dependencies\": null}", "none"},
          {"{\"dependencies\": {\"a\": \"1\"}}", "none"},
          {"{\"dependencies\": {\"a\": [1]}}", "none"},
          {"{not json", "none"},
      });
}

TEST(NpmListTest, ManifestListsBothSectionsAsWritten) {
  ExpectCases([] { return PackageManifestReader(); },
              {
                  {"{\"devDependencies\": {\"jest\": \"^29\"}, \"dependencies\": {\"react\": "
                   "\"^18.2.0\", \"jest\": \"^28\", \"odd\": 3, \"obj\": {\"a\": [1]}}}",
                   "[{\"name\":\"react\",\"version\":\"^18.2.0\"},{\"name\":\"jest\",\"version\":"
                   "\"^28\"},{\"name\":\"odd\",\"version\":3},{\"name\":\"obj\",\"version\":{\"a\":"
                   "[1]}},{\"name\":\"jest\",\"version\":\"^29\"}]"},
                  {"[]", "none"},
                  {"\"text\"", "none"},
                  {"{\"dependencies\": []}", "none"},
                  {"{\"dependencies\": null}", "none"},
                  {"{\"dependencies\": \"x\", \"dependencies\": {\"a\": \"1\"}}",
                   "[{\"name\":\"a\",\"version\":\"1\"}]"},
                  {"{}", "[]"},
                  {"{\"dependencies\": {\"a\": \"\xff\"}}", "none"},  // not UTF-8
              });
}

// Each reader at its entry budget: exactly kPackageEntries are listed, one
// more is cut and says so.
TEST(PackageBudgetTest, EntryBudgetOfEveryReader) {
  struct Source {
    const char* what;
    MakeReader make;
    const char* head;
    std::function<std::string(size_t)> entry;  // the i-th entry's text
    const char* tail;
  };
  const auto n = [](size_t i) { return std::to_string(i); };
  const Source sources[] = {
      {"pip", [] { return PipListReader(false); }, "[",
       [&](size_t i) { return (i ? ",{\"name\": \"p" : "{\"name\": \"p") + n(i) + "\"}"; }, "]"},
      {"npm", [] { return NpmListReader(); }, "{\"dependencies\": {",
       [&](size_t i) { return (i ? ",\"p" : "\"p") + n(i) + "\": {\"version\": \"1\"}"; }, "}}"},
      {"manifest", [] { return PackageManifestReader(); }, "{\"devDependencies\": {",
       [&](size_t i) { return (i ? ",\"p" : "\"p") + n(i) + "\": \"1\""; }, "}}"},
      {"go", [] { return GoModulesReader(); }, "", [&](size_t i) { return "m" + n(i) + " v1\n"; },
       ""},
      {"cargo", [] { return CargoDependenciesReader(); }, "[dependencies]\n",
       [&](size_t i) { return "c" + n(i) + " = \"1\"\n"; }, ""},
  };
  for (const Source& source : sources) {
    for (const size_t count : {kPackageEntries, kPackageEntries + 1, 5 * kPackageEntries}) {
      std::string text = source.head;
      for (size_t i = 0; i < count; ++i) text += source.entry(i);
      text += source.tail;
      const std::unique_ptr<PieceReader> reader = source.make();
      const std::optional<PackageList> list = ReadWhole(*reader, text);
      ASSERT_TRUE(list) << source.what << " " << count;
      EXPECT_EQ(list->entries.size(), kPackageEntries) << source.what << " " << count;
      EXPECT_EQ(list->truncated, count > kPackageEntries) << source.what << " " << count;
      EXPECT_EQ(list->entries.back()["name"].get<std::string>().substr(1), n(kPackageEntries - 1))
          << source.what;
    }
  }
}

// Large entries meet the weight budgets first: one entry heavier than
// kPackageEntryBytes is left out, and the list stops at kPackageListBytes.
TEST(PackageBudgetTest, WeightBudgets) {
  const std::string big(kPackageEntryBytes, 'v');
  const std::unique_ptr<PieceReader> pip = PipListReader(false);
  const std::optional<PackageList> one =
      ReadWhole(*pip, "[{\"name\": \"a\", \"v\": \"" + big + "\"}, {\"name\": \"b\"}]");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->entries.dump(), "[{\"name\":\"b\"}]");
  EXPECT_TRUE(one->truncated);

  // Many small values weigh what they cost: [[],[],...] in a version.
  std::string many = "{\"dependencies\": {";
  for (int i = 0; i < 200; ++i) {
    many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\": [";
    for (int j = 0; j < 1000; ++j) many += j ? ",[]" : "[]";
    many += "]";
  }
  many += "}}";
  const std::unique_ptr<PieceReader> manifest = PackageManifestReader();
  const std::optional<PackageList> heavy = ReadWhole(*manifest, many);
  ASSERT_TRUE(heavy);
  EXPECT_TRUE(heavy->truncated);
  EXPECT_LE(heavy->weight, kPackageListBytes);
  // Each entry weighs about 1001 values: some 65 fit.
  EXPECT_GT(heavy->entries.size(), 60u);
  EXPECT_LT(heavy->entries.size(), 70u);
}

}  // namespace
}  // namespace quillon::venv

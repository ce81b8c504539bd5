#include "core/run/run_config_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/testing/scratch_dir.h"

namespace quillon::run {
namespace {

std::string Read(const std::string& path) {
  const Result<std::string> bytes = ReadFile(path);
  EXPECT_TRUE(bytes.ok()) << path << ": " << bytes.status().message();
  return bytes.value_or("");
}

int Entries(const std::string& folder) {
  int n = 0;
  DIR* dir = opendir(folder.c_str());
  while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.' || e->d_name[1] > '.';
  closedir(dir);
  return n;
}

// Project names of bytes that are not UTF-8 are written with Python's
// surrogateescape escapes and read back as the same bytes; records and
// well-formed names are written as json.dumps(indent=2) writes them.
TEST(RunConfigStoreTest, NamesThatAreNotUtf8KeepTheirBytes) {
  const std::vector<std::pair<std::string, JsonValue>> projects = {
      {"/ws-\xff\xfe", JsonValue::object()},
      {"/\xe9t\xc3\xa9-\xe4\xb8", JsonValue{{"run_file", "a.py"}, {"compiler", {1, {2}}}}},
      {"/\xed\xb3\xbf\"\\", JsonValue{{"npm_script", "dev"}}},
  };
  const std::string text = RunConfigText(projects);
  EXPECT_EQ(text,
            "{\n  \"/ws-\\udcff\\udcfe\": {},\n"
            "  \"/\\udce9t\xc3\xa9-\\udce4\\udcb8\": {\n    \"run_file\": \"a.py\",\n"
            "    \"compiler\": [\n      1,\n      [\n        2\n      ]\n    ]\n  },\n"
            "  \"/\\udced\\udcb3\\udcbf\\\"\\\\\": {\n    \"npm_script\": \"dev\"\n  }\n}");
  const RunConfigFile back = ParseRunConfig(text);
  ASSERT_TRUE(back.parsed);
  EXPECT_EQ(back.projects, projects);
  EXPECT_EQ(RunConfigText({}), "{}");
}

// Only the escapes of bytes 0x80..0xFF stand for bytes; another lone
// surrogate is still no JSON the store reads.
TEST(RunConfigStoreTest, OtherLoneSurrogatesAreRefused) {
  EXPECT_TRUE(ParseRunConfig(R"({"\udc80\udcff": {}})").parsed);
  for (const char* text : {R"({"\udc41": {}})", R"({"\ud800": {}})", R"({"\udd00": {}})"}) {
    EXPECT_FALSE(ParseRunConfig(text).parsed) << text;
  }
}

TEST(RunConfigStoreTest, AtomicWriteCreatesFoldersAndReplaces) {
  test::ScratchDir d;
  const std::string path = d.Sub("home/.quillon/run_config.json");
  ASSERT_TRUE(WriteFileAtomically(path, "{}").ok());
  EXPECT_EQ(Read(path), "{}");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileAtomically(path, "{\n  \"k\": {}\n}").ok());
  EXPECT_EQ(Read(path), "{\n  \"k\": {}\n}");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);            // kept
  EXPECT_EQ(Entries(d.Sub("home/.quillon")), 1);  // no temporary left behind
}

TEST(RunConfigStoreTest, AtomicWriteFailures) {
  test::ScratchDir d;
  d.Write("file", "x");
  d.MakeDir("target");  // a folder where the file should be
  struct Case {
    const char* path;
  };
  const Case cases[] = {{"file/run_config.json"}, {"target"}};
  for (const Case& c : cases) {
    const Status s = WriteFileAtomically(d.Sub(c.path), "{}");
    EXPECT_FALSE(s.ok()) << c.path;
    EXPECT_FALSE(s.message().empty()) << c.path;
  }
  EXPECT_EQ(Read(d.Sub("file")), "x");
  EXPECT_EQ(Entries(d.path()), 2);
}

TEST(RunConfigStoreTest, ReadOnlyFileIsNotReplaced) {
  test::ScratchDir d;
  d.Write("run_config.json", "{\"keep\": 1}");
  ASSERT_EQ(chmod(d.Sub("run_config.json").c_str(), 0444), 0);
  const Status s = WriteFileAtomically(d.Sub("run_config.json"), "{}");
  EXPECT_EQ(s.code(), StatusCode::kPermissionDenied);
  EXPECT_EQ(s.message(), "[Errno 13] Permission denied: '" + d.Sub("run_config.json") + "'");
  EXPECT_EQ(Read(d.Sub("run_config.json")), "{\"keep\": 1}");
  EXPECT_EQ(Entries(d.path()), 1);
}

TEST(RunConfigStoreTest, LinkedFileIsWrittenThroughAndStaysALink) {
  test::ScratchDir d;
  d.MakeDir("dotfiles");
  d.Write("dotfiles/run_config.json", "{}");
  ASSERT_EQ(chmod(d.Sub("dotfiles/run_config.json").c_str(), 0640), 0);
  d.MakeDir("home");
  d.Link(d.Sub("dotfiles/run_config.json"), "home/run_config.json");
  ASSERT_TRUE(WriteFileAtomically(d.Sub("home/run_config.json"), "{\"k\": {}}").ok());
  struct stat st;
  ASSERT_EQ(lstat(d.Sub("home/run_config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(d.Sub("dotfiles/run_config.json")), "{\"k\": {}}");
  ASSERT_EQ(stat(d.Sub("dotfiles/run_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Entries(d.Sub("dotfiles")), 1);
}

TEST(RunConfigStoreTest, SetAsideKeepsEveryCopy) {
  test::ScratchDir d;
  std::string first, second;
  d.Write("run_config.json", "{broken");
  ASSERT_TRUE(SetFileAside(d.Sub("run_config.json"), &first).ok());
  d.Write("run_config.json", "{broken again");
  ASSERT_TRUE(SetFileAside(d.Sub("run_config.json"), &second).ok());
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind(d.Sub("run_config.json.corrupt-"), 0), 0u) << first;
  EXPECT_EQ(Read(first), "{broken");
  EXPECT_EQ(Read(second), "{broken again");
  std::string aside;
  EXPECT_FALSE(SetFileAside(d.Sub("run_config.json"), &aside).ok());  // nothing left to move
}

}  // namespace
}  // namespace quillon::run

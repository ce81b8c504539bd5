#include "core/mirel/upload_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/testing/scratch_dir.h"

namespace quillon::mirel {
namespace {

TEST(MirelUploadName, Sanitised) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c :
       {Case{"report.pdf", "report.pdf"}, Case{"../../etc/passwd", "passwd"},
        Case{"C:\\Users\\me\\notes.txt", "notes.txt"}, Case{"..", "upload"}, Case{"", "upload"},
        Case{".bashrc", "bashrc"}, Case{"  a b.txt  ", "a b.txt"}, Case{"x\ny\x01z.png", "xyz.png"},
        Case{"dir/", "upload"},
        Case{"\xe5\x90\x8d\xe5\xad\x97.md", "\xe5\x90\x8d\xe5\xad\x97.md"}}) {
    EXPECT_EQ(SanitizeUploadName(c.in), c.out) << c.in;
  }
}

TEST(MirelUploadName, LongNamesKeepTheirSuffixAndWholeCharacters) {
  std::string longname;
  for (int i = 0; i < 150; ++i) longname += "\xc3\xa9";  // 300 bytes
  const std::string out = SanitizeUploadName(longname + ".txt");
  EXPECT_LE(out.size(), kMaxUploadNameBytes);
  EXPECT_TRUE(out.ends_with(".txt"));
  const std::string stem = out.substr(0, out.size() - 4);
  EXPECT_EQ(stem.size() % 2, 0u);  // no half character
  EXPECT_EQ(SanitizeUploadName(std::string(500, 'a')).size(), kMaxUploadNameBytes);
  // Bytes that are no UTF-8 are cut at the limit; a cut that leaves only
  // the suffix leaves no hidden name.
  EXPECT_EQ(SanitizeUploadName(std::string(300, '\xb2') + "."), std::string(199, '\xb2') + ".");
  EXPECT_EQ(SanitizeUploadName(std::string(300, ' ') + "x"), "x");
}

TEST(MirelUploadFolder, PrivateAndRemoved) {
  test::ScratchDir dir;
  Result<std::string> folder = MakeUploadFolder(dir.path());
  ASSERT_TRUE(folder.ok()) << folder.status().message();
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(*folder + "/a.txt") << "x";
  RemoveUpload(*folder, "a.txt");
  EXPECT_FALSE(std::filesystem::exists(*folder));
  EXPECT_FALSE(MakeUploadFolder(dir.Sub("missing")).ok());
}

TEST(MirelIdentityBackup, MovesAndProtects) {
  test::ScratchDir dir;
  const std::string path = dir.Sub("identity.json");
  Result<std::optional<std::string>> none = BackupIdentityFile(path);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  dir.Write("identity.json", "{\"signing_sec\": \"new\"}");
  dir.Write("identity.json.bak", "old");
  ::chmod(path.c_str(), 0644);
  Result<std::optional<std::string>> moved = BackupIdentityFile(path);
  ASSERT_TRUE(moved.ok()) << moved.status().message();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ(**moved, dir.Sub("identity.json.bak"));
  EXPECT_FALSE(std::filesystem::exists(path));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Sub("identity.json.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir.Sub("identity.json.bak"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"signing_sec\": \"new\"}");
}

TEST(MirelIdentityBackup, LinkIsMovedNotFollowed) {
  test::ScratchDir dir;
  dir.Write("target", "t");
  ::chmod(dir.Sub("target").c_str(), 0644);
  ASSERT_EQ(::symlink(dir.Sub("target").c_str(), dir.Sub("identity.json").c_str()), 0);
  ASSERT_TRUE(BackupIdentityFile(dir.Sub("identity.json")).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(dir.Sub("identity.json.bak").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(dir.Sub("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the link's target is untouched
}

}  // namespace
}  // namespace quillon::mirel

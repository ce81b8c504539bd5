#include "core/bridge/file_send.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/testing/scratch_dir.h"

namespace quillon::bridge {
namespace {

TEST(FileSendTest, NamesAndSuffixesFollowPathlib) {
  struct Case {
    const char* path;
    const char* name;
    const char* suffix;
  } cases[] = {
      {"a/b/photo.PNG", "photo.PNG", ".PNG"},
      {"x.tar.gz", "x.tar.gz", ".gz"},
      {".bashrc", ".bashrc", ""},
      {"noext", "noext", ""},
      {"trailing.", "trailing.", ""},
      {"dir/sub/", "sub", ""},
      {"a/.", "a", ""},
      {"/", "", ""},
      {"", "", ""},
      {"a/..", "..", ""},
      {"a//b.txt", "b.txt", ".txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathName(c.path), c.name) << c.path;
    EXPECT_EQ(PathSuffix(c.path), c.suffix) << c.path;
  }
}

TEST(FileSendTest, MimeTable) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"a.png", "image/png"},
      {"a.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JpEg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.svg", "image/svg+xml"},
      {"a.pdf", "application/pdf"},
      {"a.txt", "text/plain"},
      {"a.csv", "text/csv"},
      {"a.json", "application/json"},
      {"a.mp3", "audio/mpeg"},
      {"a.mp4", "video/mp4"},
      {"a.tar.gz", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"a", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(MimeTypeFor(c.path), c.mime) << c.path;
}

TEST(FileSendTest, Base64AndDataUri) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(std::string("\xff\xfe\0", 3)), "//4A");
  EXPECT_EQ(DataUri("text/plain", ""), "data:text/plain;base64,");
  EXPECT_EQ(DataUri("image/png", "hi"), "data:image/png;base64,aGk=");
}

class SendableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("ws/proj");
    dir_.MakeDir("home/.quillon/mirel");
    policy_.allowed_roots = {dir_.Sub("ws")};
    policy_.forbidden_roots = {dir_.Sub("home/.quillon")};
    policy_.inline_limit = 10;
  }
  test::ScratchDir dir_;
  SendPolicy policy_;
};

TEST_F(SendableTest, ReadsASmallFileAndOnlySizesALargeOne) {
  dir_.Write("ws/proj/ten", std::string(10, 'x'));
  dir_.Write("ws/proj/eleven", std::string(11, 'y'));
  Result<SendableFile> ten = OpenSendableFile(dir_.Sub("ws/proj/ten"), policy_);
  ASSERT_TRUE(ten.ok()) << ten.status().message();
  EXPECT_TRUE(ten->inline_ok);
  EXPECT_EQ(ten->size, 10u);
  EXPECT_EQ(ten->bytes, std::string(10, 'x'));
  Result<SendableFile> eleven = OpenSendableFile(dir_.Sub("ws/proj/eleven"), policy_);
  ASSERT_TRUE(eleven.ok());
  EXPECT_FALSE(eleven->inline_ok);
  EXPECT_EQ(eleven->size, 11u);
  EXPECT_EQ(eleven->bytes, "");
  EXPECT_EQ(eleven->real_path, dir_.Sub("ws/proj/eleven"));
}

TEST_F(SendableTest, Refusals) {
  dir_.Write("outside", "secret");
  dir_.Write("home/.quillon/mirel/identity.json", "{}");
  dir_.Link(dir_.Sub("outside"), "ws/proj/escape");
  dir_.Link(dir_.Sub("nowhere"), "ws/proj/dangling");
  mkfifo(dir_.Sub("ws/proj/fifo").c_str(), 0600);
  struct Case {
    std::string path;
    StatusCode code;
    std::string message;
  } cases[] = {
      {dir_.Sub("ws/proj/missing"), StatusCode::kNotFound, dir_.Sub("ws/proj/missing")},
      {dir_.Sub("ws/proj/dangling"), StatusCode::kNotFound, dir_.Sub("ws/proj/dangling")},
      {dir_.Sub("ws/proj/escape"), StatusCode::kPermissionDenied,
       "'" + dir_.Sub("ws/proj/escape") + "' is outside the workspace"},
      {dir_.Sub("ws/../outside"), StatusCode::kPermissionDenied,
       "'" + dir_.Sub("ws/../outside") + "' is outside the workspace"},
      {dir_.Sub("ws/proj"), StatusCode::kIoError,
       "[Errno 21] Is a directory: '" + dir_.Sub("ws/proj") + "'"},
      {dir_.Sub("ws/proj/fifo"), StatusCode::kInvalidArgument,
       "'" + dir_.Sub("ws/proj/fifo") + "' is not a regular file"},
  };
  for (const Case& c : cases) {
    Result<SendableFile> r = OpenSendableFile(c.path, policy_);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.status().code(), c.code) << c.path;
    EXPECT_EQ(r.status().message(), c.message);
  }
  // The configuration folder is refused even when the workspace holds it.
  policy_.allowed_roots = {dir_.path()};
  Result<SendableFile> key =
      OpenSendableFile(dir_.Sub("home/.quillon/mirel/identity.json"), policy_);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.status().message(), "'" + dir_.Sub("home/.quillon/mirel/identity.json") +
                                        "' is inside the configuration folder");
}

}  // namespace
}  // namespace quillon::bridge

#include "core/file_bytes.h"

#include <gtest/gtest.h>

#include "core/test_util.h"

namespace quillon {
namespace {

TEST(FileBytesTest, ReadsWholeFilesOnly) {
  ScratchDir dir;
  std::string big(200000, 'x');
  big += "\xFF\0end";
  dir.Write("big", big);
  dir.MakeDir("folder");
  EXPECT_EQ(ReadFileBytes(dir.Sub("big")), std::optional<std::string>(big));
  EXPECT_EQ(ReadFileBytes(dir.Sub("folder")), std::nullopt);
  EXPECT_EQ(ReadFileBytes(dir.Sub("missing")), std::nullopt);
}

TEST(FileBytesTest, Kinds) {
  ScratchDir dir;
  dir.Write("f", "x");
  dir.MakeDir("d");
  dir.Link(dir.Sub("f"), "link");
  EXPECT_TRUE(IsRegularFile(dir.Sub("f")));
  EXPECT_TRUE(IsRegularFile(dir.Sub("link")));
  EXPECT_FALSE(IsRegularFile(dir.Sub("d")));
  EXPECT_TRUE(IsDirectory(dir.Sub("d")));
  EXPECT_FALSE(IsDirectory(dir.Sub("f")));
  EXPECT_FALSE(IsRegularFile(dir.Sub("none")));
}

}  // namespace
}  // namespace quillon

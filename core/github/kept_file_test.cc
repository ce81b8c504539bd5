// The restore record of the git set-up (git-credential-helper.previous) is
// read back whole by the next keep or withdrawal at the largest its writer
// makes it, and a keep past that is refused with the file unchanged.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/file_io.h"
#include "core/github/credential_helper.h"
#include "core/testing/scratch_dir.h"

namespace quillon::github {
namespace {

TEST(KeptFileTest, TheRecordAtItsBudgetIsReadBackWhole) {
  test::ScratchDir dir;
  const std::string path = dir.Sub(kKeptFileName);
  const std::string older = "# older\n" + std::string(kKeptMaxBytes / 2, '#') + "\n";
  const std::string newest =
      "# newest\n" + std::string(kKeptMaxBytes - older.size() - 10, '#') + "\n";
  auto prepend = [](const std::string& commands) {
    return [commands](std::string_view held) {
      return std::optional<std::string>(commands + std::string(held));
    };
  };
  ASSERT_TRUE(RewritePrivateFile(path, kKeptMaxBytes, prepend(older)).ok());
  ASSERT_TRUE(RewritePrivateFile(path, kKeptMaxBytes, prepend(newest)).ok());
  ASSERT_EQ(ReadFile(path).value_or(""), newest + older);
  ASSERT_EQ(newest.size() + older.size(), kKeptMaxBytes);
  // The next keep reads it whole, and is refused: the file stays.
  const Status full = RewritePrivateFile(path, kKeptMaxBytes, prepend("x\n"));
  EXPECT_EQ(full.message(),
            "would grow past " + std::to_string(kKeptMaxBytes) + " bytes: '" + path + "'");
  // A withdrawal reads it whole and takes back only the newest.
  std::string held_seen;
  ASSERT_TRUE(RewritePrivateFile(path, kKeptMaxBytes, [&](std::string_view held) {
                held_seen = std::string(held);
                return std::optional<std::string>(std::string(held.substr(newest.size())));
              }).ok());
  EXPECT_EQ(held_seen, newest + older);
  EXPECT_EQ(ReadFile(path).value_or(""), older);
}

}  // namespace
}  // namespace quillon::github

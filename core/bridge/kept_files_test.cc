// The files the bridge keeps in its private folder are read back whole at
// the largest the bridge writes them: the archive ledger and the friend list.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/file_io.h"
#include "core/bridge/archive_book.h"
#include "core/bridge/inbound_gate.h"
#include "core/bridge/private_store.h"
#include "core/testing/scratch_dir.h"

namespace quillon::bridge {
namespace {

// An id of `prefix` and control characters (each written as "\u00XX", six
// bytes) up to kConversationIdBytes, the n-th of its kind.
std::string LongestId(const std::string& prefix, std::size_t n) {
  std::string id = prefix + std::string(kConversationIdBytes - prefix.size() - 2, '\x01');
  id += static_cast<char>(1 + n % 31);
  id += static_cast<char>(1 + n / 31);
  return id;
}

TEST(KeptFilesTest, TheLedgerAtItsLargestIsReadBackWhole) {
  ArchiveBook book;
  // Each total full: its most conversations, its whole size spread over them.
  for (std::size_t n = 0; n < kArchiveStrangerConversationsMax; ++n) {
    EXPECT_TRUE(book.Written(LongestId("mirel_stranger_", n), ArchiveKind::kStranger,
                             kArchiveMessagesPerConversation,
                             kArchiveStrangerBytesTotal / kArchiveStrangerConversationsMax)
                    .empty());
  }
  for (std::size_t n = 0; n < kArchiveGroupsMax; ++n) {
    EXPECT_TRUE(book.Written(LongestId("mirel_grp_", n), ArchiveKind::kGroup,
                             kArchiveMessagesPerConversation,
                             kArchiveGroupOthersBytesTotal / kArchiveGroupsMax)
                    .empty());
  }
  const std::string text = book.LedgerText();
  EXPECT_GT(text.size(), std::size_t{700} << 10);  // past the 256 KiB once read
  EXPECT_LE(text.size(), kArchiveLedgerBytes);

  test::ScratchDir dir;
  ASSERT_TRUE(WritePrivateFile(dir.path(), "archives.json", text).ok());
  const Result<std::string> read = ReadFileUpTo(dir.Sub("archives.json"), kArchiveLedgerBytes);
  ASSERT_TRUE(read.ok()) << read.status().message();
  ArchiveBook again;
  EXPECT_EQ(again.LoadLedger(*read), 0u);
  EXPECT_EQ(again.ledger_size(ArchiveKind::kStranger), kArchiveStrangerConversationsMax);
  EXPECT_EQ(again.ledger_size(ArchiveKind::kGroup), kArchiveGroupsMax);
  EXPECT_EQ(again.ledger_bytes(ArchiveKind::kStranger), kArchiveStrangerBytesTotal);
  EXPECT_EQ(again.ledger_bytes(ArchiveKind::kGroup), kArchiveGroupOthersBytesTotal);
  EXPECT_EQ(again.LedgerText(), text);
}

TEST(KeptFilesTest, TheFriendListAtItsBudgetIsReadBackWhole) {
  // The bridge keeps a list of at most kFriendListFileBytes (a larger one
  // is not kept, and the one before removed): one of exactly that size.
  std::vector<std::string> ids;
  for (std::size_t n = 0; n < 4000; ++n)
    ids.push_back("ai_" + std::to_string(100000 + n) + std::string(200, 'f'));
  std::string text = FriendListText("ai_self", ids);
  ASSERT_LT(text.size(), kFriendListFileBytes);
  // `,"`, "ai_last" and `"` besides the filler.
  ids.push_back("ai_last" + std::string(kFriendListFileBytes - text.size() - 10, 'z'));
  text = FriendListText("ai_self", ids);
  ASSERT_EQ(text.size(), kFriendListFileBytes);

  test::ScratchDir dir;
  ASSERT_TRUE(WritePrivateFile(dir.path(), "friends.json", text).ok());
  const Result<std::string> read = ReadFileUpTo(dir.Sub("friends.json"), kFriendListFileBytes);
  ASSERT_TRUE(read.ok()) << read.status().message();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(FriendListOf(*read, "ai_self"), ids);
  // One byte more would not be read: that is why it is not kept.
  ASSERT_TRUE(WritePrivateFile(dir.path(), "friends.json", text + " ").ok());
  EXPECT_FALSE(ReadFileUpTo(dir.Sub("friends.json"), kFriendListFileBytes).ok());
}

}  // namespace
}  // namespace quillon::bridge

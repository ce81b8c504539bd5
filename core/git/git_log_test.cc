#include "core/git/git_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quillon::git {
namespace {

// The tests render times in UTC so expected dates are fixed.
class GitLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

std::string Record(const std::string& author, const std::string& stamp,
                   const std::string& subject) {
  return kHash + "\x1f" + author + "\x1f" + "a@example.invalid\x1f" + stamp + "\x1f" + subject +
         std::string(1, '\0');
}

TEST_F(GitLogTest, ReadsEveryField) {
  const auto entries = ParseLog(Record("Ann", "1700000000", "fix a|b") + "\n");
  ASSERT_EQ(entries.size(), 1u);
  const CommitEntry& e = entries[0];
  EXPECT_EQ(e.hash, "01234567");
  EXPECT_EQ(e.full_hash, kHash);
  EXPECT_EQ(e.author, "Ann");
  EXPECT_EQ(e.email, "a@example.invalid");
  EXPECT_EQ(e.timestamp, 1700000000);
  EXPECT_EQ(e.date, "2023-11-14T22:13:20");
  EXPECT_EQ(e.message, "fix a|b");
}

TEST_F(GitLogTest, RecordCases) {
  struct Case {
    std::string input;
    size_t entries;
    const char* first_author;
    const char* first_message;
  };
  const Case cases[] = {
      {"", 0, "", ""},
      {"\n", 0, "", ""},
      {Record("A|B", "1", "pipe in author"), 1, "A|B", "pipe in author"},
      {Record("A", "1", ""), 1, "A", ""},
      {Record("A", "1", "x\x1fy"), 1, "A", "x\x1fy"},
      {Record("A", "not-a-time", "bad") + Record("B", "2", "good"), 1, "B", "good"},
      {Record("A", "-5", "before epoch"), 1, "A", "before epoch"},
      {kHash + "\x1f" + "only\x1ftwo" + std::string(1, '\0') + Record("C", "3", "ok"), 1, "C",
       "ok"},
      {"\x1f"
       "a\x1f"
       "b\x1f"
       "1\x1f"
       "no hash",
       0, "", ""},
      {Record("A", "99999999999999999999", "overflow"), 0, "", ""},
      {Record("A", "1", "one") + Record("B", "2", "two") + Record("C", "3", "three"), 3, "A",
       "one"},
      {"warning: something\n" + Record("A", "1", "after noise"), 0, "", ""},
  };
  for (const Case& c : cases) {
    const auto entries = ParseLog(c.input);
    ASSERT_EQ(entries.size(), c.entries) << "input: " << c.input;
    if (c.entries == 0) continue;
    EXPECT_EQ(entries[0].author, c.first_author) << "input: " << c.input;
    EXPECT_EQ(entries[0].message, c.first_message) << "input: " << c.input;
  }
}

TEST_F(GitLogTest, ShortHashIsWhole) {
  const auto entries =
      ParseLog(std::string("abc\x1f"
                           "N\x1f"
                           "E\x1f"
                           "0\x1f"
                           "S"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].hash, "abc");
  EXPECT_EQ(entries[0].date, "1970-01-01T00:00:00");
}

TEST(ParseDecimalTest, Cases) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"20", 20},
      {" 7 ", 7},
      {"-1", -1},
      {"+3", 3},
      {"0", 0},
      {"1_000", 1000},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"x", std::nullopt},
      {"1.5", std::nullopt},
      {"1_", std::nullopt},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"--1", std::nullopt},
      {"- 1", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDecimal(c.text), c.want) << "text: '" << c.text << "'";
  }
}

TEST(LogPageTest, BothOrNeither) {
  struct Case {
    std::optional<std::string> count;
    std::optional<std::string> offset;
    std::int64_t want_count;
    std::int64_t want_offset;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 20, 0},
      {"5", std::nullopt, 5, 0},
      {std::nullopt, "40", 20, 40},
      {"5", "x", 20, 0},
      {"x", "40", 20, 0},
      {" 7 ", "3", 7, 3},
      {"-1", "0", -1, 0},
      {"", "", 20, 0},
  };
  for (const Case& c : cases) {
    const LogPage page = ParseLogPage(c.count, c.offset);
    EXPECT_EQ(page.count, c.want_count)
        << c.count.value_or("<absent>") << "/" << c.offset.value_or("<absent>");
    EXPECT_EQ(page.offset, c.want_offset)
        << c.count.value_or("<absent>") << "/" << c.offset.value_or("<absent>");
  }
}

}  // namespace
}  // namespace quillon::git

#include "core/trim/timestamp.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace quillon::trim {
namespace {

// A zone with a fixed offset, or a daylight-saving rule: +01:00 in winter
// and +02:00 from 2024-03-31T01:00Z to 2024-10-27T01:00Z.
class FakeZone : public LocalZone {
 public:
  explicit FakeZone(int64_t offset, bool dst = false) : offset_(offset), dst_(dst) {}
  std::optional<int64_t> OffsetAt(int64_t unix_seconds) const override {
    if (!dst_) return offset_;
    constexpr int64_t kSummerStart = 1711846800;  // 2024-03-31T01:00:00Z
    constexpr int64_t kSummerEnd = 1729990800;    // 2024-10-27T01:00:00Z
    return unix_seconds >= kSummerStart && unix_seconds < kSummerEnd ? 7200 : 3600;
  }

 private:
  int64_t offset_;
  bool dst_;
};

std::string Iso(std::string_view text) {
  const std::optional<DateTime> dt = ParseTimestamp(text);
  return dt ? IsoFormat(*dt) : "<none>";
}

TEST(Timestamp, ParsesTheRuntimeForms) {
  struct Case {
    std::string_view in;
    std::string_view want;  // isoformat() of the result
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T18:00:00+08:00", "2024-05-01T18:00:00+08:00"},
      {"2024-05-01T10:00:00-05:30", "2024-05-01T10:00:00-05:30"},
      {"2024-05-01", "2024-05-01T00:00:00"},
      {"20240501", "2024-05-01T00:00:00"},
      {"2024-05-01 10:00", "2024-05-01T10:00:00"},
      {"2024-05-01T10", "2024-05-01T10:00:00"},
      {"2024-05-01T1000", "2024-05-01T10:00:00"},
      {"2024-05-01T100005", "2024-05-01T10:00:05"},
      {"20240501T10:00", "2024-05-01T10:00:00"},
      {"2024-05-01T10:00:00.5", "2024-05-01T10:00:00.500000"},
      {"2024-05-01T10:00:00,25", "2024-05-01T10:00:00.250000"},
      {"2024-05-01T10:00:00.1234567Z", "2024-05-01T10:00:00.123456+00:00"},
      {"2024-05-01T10:00:00.999999999", "2024-05-01T10:00:00.999999"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00+08", "2024-05-01T10:00:00+08:00"},
      {"2024-05-01T10:00+0800", "2024-05-01T10:00:00+08:00"},
      {"2024-05-01T10:00+05:30:15", "2024-05-01T10:00:00+05:30:15"},
      {"2024-05-01T10:00-00:00:01.5", "2024-05-01T10:00:00-00:00:01.500000"},
      {"2024-05-01T10:00-00:00", "2024-05-01T10:00:00+00:00"},
      {"2024-W01-1", "2024-01-01T00:00:00"},
      {"2024W017", "2024-01-07T00:00:00"},
      {"2024-W01", "2024-01-01T00:00:00"},
      {"2020-W53-5", "2021-01-01T00:00:00"},
      {"2024-02-29T23:59:59", "2024-02-29T23:59:59"},
      {"0001-01-01T00:00:00", "0001-01-01T00:00:00"},
      {"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999"},
      // Quirks of the runtime's reader, kept so both agree.
      {"2024-05-01X10:00", "2024-05-01T10:00:00"},
      {"2024-05-01\xC3\xA9"
       "10:00",
       "2024-05-01T10:00:00"},
      {"2024-05-01T10:00:00:5", "2024-05-01T10:00:00.500000"},
      {"2024-05-01T10.5", "2024-05-01T10:00:00.500000"},
      {"2024-05-01T10:00X+00:00", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10+00:99", "2024-05-01T10:00:00+01:39"},
      {"2024-05-01T10:00+00:00:00.5", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01Z10:00", "<none>"},
      {"2024-05-01T10:00:00ZZ", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Iso(c.in), c.want) << c.in;
}

TEST(Timestamp, RejectsWhatTheRuntimeRejects) {
  // A lone surrogate's bytes where the year's first digit belongs (two
  // literals, so the hex escape ends before the digits).
  constexpr std::string_view kSurrogateYear =
      "\xED\xB3\xBF"
      "024-05-01";
  const std::string_view cases[] = {
      "",
      "2024",
      "2024-05",
      "202405",
      "2024-123",
      "2024123",
      "2024-05-01T",
      "2024-05-01T10:0",
      "2024-05-01T10:00:00z",
      " 2024-05-01",
      "2024-05-01 ",
      "2024-05-01T10:00:00+",
      "2024-05-01T24:00",
      "2024-05-01T10:60",
      "2024-05-01T10:00:60",
      "2024-02-30",
      "2023-02-29",
      "2024-13-01",
      "2024-00-10",
      "0000-01-01",
      "2024-W54-1",
      "2023-W53-1",
      "2024-W01-8",
      "2024-W00-1",
      "9999-W52-6",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00.",
      "2024-05-01T10:00:00.+",
      "2024-05-01T10:00:00.123:45",
      "2024-W011",
      "2024-05-01T10:00:00+08:00 ",
      "2024/05/01",
      kSurrogateYear,
  };
  for (std::string_view c : cases) EXPECT_FALSE(ParseTimestamp(c).has_value()) << c;
}

TEST(Timestamp, SurrogateOnlyAsSeparator) {
  // U+DCFF in its three-byte form: accepted standing where the separator
  // goes, rejected anywhere else.
  EXPECT_EQ(Iso("2024-05-01\xED\xB3\xBF"
                "10:00"),
            "2024-05-01T10:00:00");
  EXPECT_EQ(Iso("2024-05-01T10:00\xED\xB3\xBF"), "<none>");
}

TEST(Timestamp, AddsSecondsInUtc) {
  const FakeZone utc(0);
  struct Case {
    std::string_view in;
    int64_t micros;
    std::string_view want;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", 1'000'000, "2024-05-01T10:00:01+00:00"},
      {"2024-05-01T18:00:00+08:00", 1'000'000, "2024-05-01T10:00:01+00:00"},
      {"2024-05-01T10:00:00.123Z", 1'000'000, "2024-05-01T10:00:01.123000+00:00"},
      {"2024-05-01T10:00:00.000Z", 1'000'000, "2024-05-01T10:00:01+00:00"},
      {"2024-05-01T10:00:00.1234567Z", 1'000'000, "2024-05-01T10:00:01.123456+00:00"},
      {"2024-05-01T23:59:59Z", 1'000'000, "2024-05-02T00:00:00+00:00"},
      {"2024-05-01T10:00:00Z", 500'000, "2024-05-01T10:00:00.500000+00:00"},
      {"2024-05-01T10:00:00Z", -1'000'000, "2024-05-01T09:59:59+00:00"},
      {"2024-12-31T23:59:59-01:00", 1'000'000, "2025-01-01T01:00:00+00:00"},
  };
  for (const Case& c : cases) {
    Result<std::optional<std::string>> got = AddMicrosUtc(c.in, c.micros, utc);
    ASSERT_TRUE(got.ok()) << c.in;
    ASSERT_TRUE(got->has_value()) << c.in;
    EXPECT_EQ(**got, c.want) << c.in;
  }
  Result<std::optional<std::string>> none = AddMicrosUtc("not a time", 1'000'000, utc);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(Timestamp, NaiveStampsAreLocalTime) {
  const FakeZone east8(8 * 3600);
  EXPECT_EQ(**AddMicrosUtc("2024-05-01T10:00:00", 1'000'000, east8), "2024-05-01T02:00:01+00:00");
  EXPECT_EQ(**AddMicrosUtc("2024-05-01", 1'000'000, east8), "2024-04-30T16:00:01+00:00");
  const FakeZone utc(0);
  EXPECT_EQ(**AddMicrosUtc("2024-05-01", 1'000'000, utc), "2024-05-01T00:00:01+00:00");
}

TEST(Timestamp, DaylightSavingFollowsTheRuntime) {
  const FakeZone dst(0, true);
  struct Case {
    std::string_view local;
    std::string_view utc;
  };
  const Case cases[] = {
      {"2024-01-15T12:00:00", "2024-01-15T11:00:00+00:00"},
      {"2024-07-15T12:00:00", "2024-07-15T10:00:00+00:00"},
      // Skipped hour (02:00..03:00 on 2024-03-31): the winter offset.
      {"2024-03-31T02:30:00", "2024-03-31T01:30:00+00:00"},
      // Repeated hour (02:00..03:00 on 2024-10-27): its first occurrence.
      {"2024-10-27T02:30:00", "2024-10-27T00:30:00+00:00"},
  };
  for (const Case& c : cases) {
    Result<std::optional<std::string>> got = AddMicrosUtc(c.local, 0, dst);
    ASSERT_TRUE(got.ok() && got->has_value()) << c.local;
    EXPECT_EQ(**got, c.utc) << c.local;
  }
}

TEST(Timestamp, OutOfRangeFails) {
  const FakeZone utc(0);
  Result<std::optional<std::string>> late = AddMicrosUtc("9999-12-31T23:59:59Z", 1'000'000, utc);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.status().message(), "date value out of range");
  EXPECT_FALSE(AddMicrosUtc("0001-01-01T00:00:00Z", -1, utc).ok());
  // The sum fits, its UTC value does not.
  EXPECT_FALSE(AddMicrosUtc("9999-12-31T23:00:00-02:00", 0, utc).ok());
  EXPECT_FALSE(AddMicrosKeepingOffset("9999-12-31T23:59:59+08:00", 1'000'000).ok());
}

TEST(Timestamp, KeepsItsOwnOffset) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"2024-05-01T18:00:00+08:00", "2024-05-01T18:00:01+08:00"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:01+00:00"},
      {"2024-05-01T10:00:00", "2024-05-01T10:00:01"},
      {"2024-05-01T23:59:59.5-03:00", "2024-05-02T00:00:00.500000-03:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(**AddMicrosKeepingOffset(c.in, 1'000'000), c.want) << c.in;
  EXPECT_FALSE(AddMicrosKeepingOffset("garbage", 1'000'000)->has_value());
}

TEST(Timestamp, FormatsTheClock) {
  EXPECT_EQ(*FormatUnixMicros(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(*FormatUnixMicros(1714557600'000001), "2024-05-01T10:00:00.000001+00:00");
}

TEST(Timestamp, ComparesInstantsThenTexts) {
  const FakeZone utc(0);
  auto s = [&](std::string_view t) { return MakeStamp(t, utc); };
  struct Case {
    std::string_view a, b;
    int want;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00+00:00", 0},
      {"2024-05-01T18:00:00+08:00", "2024-05-01T10:00:00Z", 0},
      {"2024-05-01T18:00:01+08:00", "2024-05-01T10:00:00Z", 1},
      {"2024-05-01T10:00:00.5+00:00", "2024-05-01T10:00:00Z", 1},
      {"2024-05-01T09:59:59Z", "2024-05-01T10:00:00+00:00", -1},
      {"2024-05-01T10:00:00", "2024-05-01T10:00:00Z", 0},  // naive: local time (UTC here)
      // One side does not parse: plain text order.
      {"garbage", "2024-05-01T10:00:00Z", 1},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00zz", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CompareStamps(s(c.a), s(c.b)), c.want) << c.a << " vs " << c.b;
  Stamp absent;
  EXPECT_EQ(CompareStamps(absent, s("2024")), -1);
}

}  // namespace
}  // namespace quillon::trim

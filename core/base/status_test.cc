#include "core/base/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillon {
namespace {

TEST(Status, CodesAndMessages) {
  EXPECT_TRUE(Status::OK().ok());
  const Status io = Status::IoError("read failed", ENOENT);
  EXPECT_FALSE(io.ok());
  EXPECT_EQ(io.code(), StatusCode::kIoError);
  EXPECT_EQ(io.error_number(), ENOENT);
  EXPECT_EQ(io.message(), "read failed");
  EXPECT_EQ(Status::Error("x").code(), StatusCode::kFailed);
  EXPECT_EQ(Status::NotFound("x").code(), StatusCode::kNotFound);
  EXPECT_EQ(Status::ResourceExhausted("x").code(), StatusCode::kResourceExhausted);
}

TEST(Result, HoldsValueOrStatus) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_TRUE(good.status().ok());
  Result<int> bad = Status::InvalidArgument("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(bad.value_or(9), 9);
}

}  // namespace
}  // namespace quillon

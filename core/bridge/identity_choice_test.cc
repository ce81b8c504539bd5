#include "core/bridge/identity_choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/testing/scratch_dir.h"

namespace quillon::bridge {
namespace {

TEST(IdentityChoiceTest, StoredAgentOrRegistration) {
  struct Case {
    bool requested;
    StoredAgent stored;
    IdentityStep want;
  } cases[] = {
      {false, {true, true, true}, IdentityStep::kLoadStored},
      {true, {true, true, true}, IdentityStep::kRegister},  // a regeneration skips the stored agent
      {false, {false, false, false}, IdentityStep::kRegister},
      {false, {true, false, true}, IdentityStep::kRegister},
      {false, {true, true, false}, IdentityStep::kRegister},  // no signing secret: not usable
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseIdentity(c.requested, c.stored), c.want)
        << c.requested << c.stored.present << c.stored.has_account_id
        << c.stored.has_signing_secret;
  }
}

TEST(IdentityChoiceTest, TheRequestLastsUntilItEnds) {
  test::ScratchDir dir;
  const std::string folder = dir.Sub("mirel");
  EXPECT_FALSE(NewIdentityRequested(folder));
  EXPECT_TRUE(EndNewIdentityRequest(folder).ok());  // none: nothing to do
  ASSERT_TRUE(RequestNewIdentity(folder).ok());
  EXPECT_TRUE(NewIdentityRequested(folder));
  struct stat st;
  ASSERT_EQ(lstat((folder + "/identity.regenerate").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(RequestNewIdentity(folder).ok());  // twice is still one request
  ASSERT_TRUE(EndNewIdentityRequest(folder).ok());
  EXPECT_FALSE(NewIdentityRequested(folder));
}

TEST(IdentityChoiceTest, ALinkIsNoRequest) {
  test::ScratchDir dir;
  dir.MakeDir("mirel");
  dir.Write("elsewhere", "");
  dir.Link(dir.Sub("elsewhere"), "mirel/identity.regenerate");
  EXPECT_FALSE(NewIdentityRequested(dir.Sub("mirel")));
}

}  // namespace
}  // namespace quillon::bridge

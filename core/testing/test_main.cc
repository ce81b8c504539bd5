// The core tests' main: every test runs with a HOME and git configuration
// of its own (a scratch folder removed at the end), so neither a test nor
// the code under test (~/.quillon/git-private, a git child that reads or
// writes the global or the system configuration) touches those of whoever
// runs them. A test that sets HOME for itself puts this one back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/testing/scratch_dir.h"

extern char** environ;

namespace {

// Drops every GIT_* variable the run inherited (a GIT_DIR of a hook that
// started it, a GIT_CONFIG_PARAMETERS): the tests' git sees only its own.
void DropGitVariables() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = strchr(*entry, '=');
    if (strncmp(*entry, "GIT_", 4) == 0 && equals != nullptr)
      names.emplace_back(*entry, static_cast<size_t>(equals - *entry));
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const quillon::test::ScratchDir home;
  DropGitVariables();
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", home.Sub(".config").c_str(), 1);
  setenv("GIT_CONFIG_GLOBAL", home.Sub(".gitconfig").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // Writes at the system level land here, not in /etc/gitconfig.
  setenv("GIT_CONFIG_SYSTEM", home.Sub("gitconfig-system").c_str(), 1);
  setenv("GIT_TERMINAL_PROMPT", "0", 1);
  home.Write(".gitconfig",
             "[user]\n\tname = Test User\n\temail = test@example.invalid\n"
             "[init]\n\tdefaultBranch = main\n[protocol \"file\"]\n\tallow = always\n");
  return RUN_ALL_TESTS();
}

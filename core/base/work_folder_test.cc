#include "core/base/work_folder.h"

#include <gtest/gtest.h>

#include "core/base/path_contain.h"
#include "core/testing/scratch_dir.h"

namespace quillon {
namespace {

TEST(WorkFolderTest, Resolution) {
  test::ScratchDir d;
  d.MakeDir("ws/repo");
  d.MakeDir("ws/proj");
  d.MakeDir("ws2/x");
  d.Write("ws/file.txt", "x");
  const std::string base = d.Sub("ws");
  struct Case {
    const char* name;
    std::string requested;
    std::string project;
    std::string want;
  };
  const Case cases[] = {
      {"requested wins", "repo", "proj", d.Sub("ws/repo")},
      {"trimmed", "  repo \n", "", d.Sub("ws/repo")},
      {"blank falls back to project", "   ", "proj", d.Sub("ws/proj")},
      {"missing requested folder is kept", "new", "", d.Sub("ws/new")},
      {"climbing out drops to project", "../ws2/x", "proj", d.Sub("ws/proj")},
      {"sibling prefix refused", d.Sub("ws2/x"), "", base},
      {"absolute outside refused", "/etc", "", base},
      {"missing project gives base", "", "gone", base},
      {"project that is a file gives base", "", "file.txt", base},
      {"project climbing out gives base", "", "../ws2/x", base},
      {"nothing gives base", "", "", base},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveWorkFolder({base, c.requested, c.project}), c.want) << "case: " << c.name;
    EXPECT_EQ(ResolveWorkFolderBelow(RealPath(base), {base, c.requested, c.project}), c.want)
        << "below, case: " << c.name;
  }
}

TEST(WorkFolderTest, BaseReturnedAsConfigured) {
  test::ScratchDir d;
  d.MakeDir("ws");
  const std::string configured = d.Sub("ws") + "/";
  EXPECT_EQ(ResolveWorkFolder({configured, "", ""}), configured);
  EXPECT_EQ(ResolveWorkFolder({configured, ".", ""}), d.Sub("ws"));
}

}  // namespace
}  // namespace quillon

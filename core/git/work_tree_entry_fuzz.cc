// libFuzzer target: confining a request's relative path to a folder, and
// locating a work-tree entry (the delete route's gate). The folder is a
// scratch tree with links that point up, out, to the root and round in
// loops; nothing is changed on disk, only looked at (lstat, readlink).
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/path_contain.h"
#include "core/base/strings.h"
#include "core/git/work_tree_entry.h"
#include "core/testing/fuzz_check.h"
#include "core/testing/scratch_dir.h"

namespace {

std::string g_base;

using quillon::test::Check;

void MakeScratch() {
  static const quillon::test::ScratchDir scratch;  // removed at exit
  g_base = scratch.Sub("ws");
  scratch.MakeDir("ws/sub/deep");
  scratch.MakeDir("ws-sibling");
  const std::pair<const char*, const char*> links[] = {
      {"up", ".."},         {"sib", "../ws-sibling"},
      {"root", "/"},        {"self", "."},
      {"loop", "loop"},     {"a", "b"},
      {"b", "a"},           {"sub/back", "../.."},
      {"deep", "sub/deep"}, {"abs", "/nonexistent-quillon-fuzz/x"},
  };
  for (const auto& [name, target] : links) {
    Check(symlink(target, (g_base + "/" + name).c_str()) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view rel(reinterpret_cast<const char*>(data), size);

  const std::string root = quillon::RealPath(g_base);
  std::string out;
  if (quillon::ConfinedJoin(g_base, rel, &out)) {
    Check(quillon::IsWithin(root, out));
    Check(!out.empty() && out.front() == '/');
    // What the kernel opens under that name is inside too.
    char resolved[PATH_MAX];
    if (realpath(out.c_str(), resolved) != nullptr) Check(quillon::IsWithin(root, resolved));
  }

  // The entry itself may be a link (it names the link), but the folder
  // holding it is inside.
  std::string entry;
  if (quillon::git::LocateEntry(g_base, rel, &entry) == quillon::git::EntryPlace::kInside) {
    Check(entry.find('\0') == std::string::npos);
    Check(entry != root && quillon::IsWithin(root, entry));
    const std::string parent = entry.substr(0, entry.rfind('/'));
    char resolved[PATH_MAX];
    if (realpath(parent.c_str(), resolved) != nullptr) Check(quillon::IsWithin(root, resolved));
  }

  const std::string joined = quillon::JoinPath(g_base, rel);
  Check(joined.size() >= rel.size());
  if (!rel.empty() && rel.front() == '/') Check(joined == rel);

  const std::string_view trimmed = quillon::text::StripCSpace(rel);
  Check(rel.find(trimmed) != std::string_view::npos || trimmed.empty());
  if (!trimmed.empty()) {
    Check(std::string_view(" \t\n\r\v\f").find(trimmed.front()) == std::string_view::npos);
    Check(std::string_view(" \t\n\r\v\f").find(trimmed.back()) == std::string_view::npos);
  }
  return 0;
}

// libFuzzer target: the iterative path resolver. Paths are resolved in a
// scratch tree holding a 40-link chain (just allowed), a 41-link chain (one
// too many), loops, and links to the root, upward and to absolute targets.
// Whatever ResolvePath accepts must be what the C library's realpath()
// makes of an existing path, and it must be canonical text; nothing is
// changed on disk.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/path_contain.h"
#include "core/testing/fuzz_check.h"
#include "core/testing/scratch_dir.h"

namespace {

std::string g_base;

using quillon::test::Check;

void Link(const std::string& target, const std::string& name) {
  Check(symlink(target.c_str(), (g_base + "/" + name).c_str()) == 0);
}

void MakeScratch() {
  static const quillon::test::ScratchDir scratch;  // removed at exit
  g_base = scratch.Sub("ws");
  std::filesystem::create_directories(g_base + "/sub/deep");
  for (int i = 0; i < 41; ++i) {  // c0 -> c1 -> ... -> c40 -> sub
    Link(i < 40 ? "c" + std::to_string(i + 1) : "sub", "c" + std::to_string(i));
  }
  Link("up", "up");
  Link("..", "parent");
  Link("/", "root");
  Link(g_base + "/sub", "abs");
  Link("x/y", "y");
  Link("y/../sub", "x");
}

bool Canonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  return path.find("//") == std::string_view::npos && path.find("/./") == std::string_view::npos &&
         path.find("/../") == std::string_view::npos && !path.ends_with("/.") &&
         !path.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string rel(reinterpret_cast<const char*>(data), size);
  if (rel.find('\0') != std::string::npos) return 0;
  const std::string path = quillon::JoinPath(g_base, rel);
  const std::optional<std::string> resolved = quillon::ResolvePath(path);
  const std::string real = quillon::RealPath(path);
  if (!resolved) {
    Check(real.empty());
    return 0;
  }
  Check(!real.empty() && real.front() == '/');
  Check(*resolved == real);
  Check(Canonical(*resolved));
  char libc[PATH_MAX];
  if (realpath(path.c_str(), libc) != nullptr) Check(*resolved == libc);
  return 0;
}

#include "core/testing/fuzz_check.h"

#include <cstdio>
#include <cstdlib>

namespace quillon::test {

void CheckFailed(const char* file, int line) {
  std::fprintf(stderr, "fuzz: check failed at %s:%d\n", file, line);
  std::abort();
}

}  // namespace quillon::test

// Fuzz support: the invariant check of every fuzz target. A broken
// invariant must stop the run where libFuzzer keeps the input, so a failed
// check names its place on stderr and aborts; it is never compiled out.
#ifndef QUILLON_CORE_TESTING_FUZZ_CHECK_H_
#define QUILLON_CORE_TESTING_FUZZ_CHECK_H_

namespace quillon::test {

[[noreturn]] void CheckFailed(const char* file, int line);

// The place defaults to the caller's (clang 14 has no std::source_location).
inline void Check(bool condition, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
  if (!condition) CheckFailed(file, line);
}

}  // namespace quillon::test

#endif  // QUILLON_CORE_TESTING_FUZZ_CHECK_H_

// Test support: how many rounds a randomized or racing test runs.
//
// Safety contract: only the number of rounds changes between builds, never
// what a round checks. The sanitizer build runs each round some twenty to
// eighty times slower (unoptimized, every access checked); its point is a
// memory or undefined-behaviour fault on the paths the rounds take, which a
// tenth of them still take, while the normal build runs every round for the
// rare history only a long run finds.
#ifndef QUILLON_CORE_TESTING_ROUNDS_H_
#define QUILLON_CORE_TESTING_ROUNDS_H_

namespace quillon::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// `normal` rounds, or a tenth of them (at least one) in the sanitizer build.
constexpr int Rounds(int normal) {
  if (!kSanitizedBuild) return normal;
  return normal / 10 > 0 ? normal / 10 : 1;
}

}  // namespace quillon::test

#endif  // QUILLON_CORE_TESTING_ROUNDS_H_

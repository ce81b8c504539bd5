// Test support: an index file key that is the path itself, compared as
// text, for the index store's and the walk's tests.
#ifndef QUILLON_CORE_TESTING_STRING_KEYS_H_
#define QUILLON_CORE_TESTING_STRING_KEYS_H_

#include <cstddef>
#include <functional>
#include <string>

namespace quillon::test {

struct StringKeys {
  using Key = std::string;
  static size_t Hash(const std::string& k) { return std::hash<std::string>()(k); }
  static bool Equal(const std::string& a, const std::string& b) { return a == b; }
};

}  // namespace quillon::test

#endif  // QUILLON_CORE_TESTING_STRING_KEYS_H_

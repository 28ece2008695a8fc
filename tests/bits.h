// Bitwise comparison of results, for the tests and the fuzzers alike (no test framework).
#ifndef KORVAL_TESTS_BITS_H_
#define KORVAL_TESTS_BITS_H_

#include <cmath>
#include <cstdint>
#include <cstring>

namespace testing_util {

inline std::uint64_t bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Equal bit patterns, or both NaN (the sign and payload of a NaN are not part of a result).
inline bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

}  // namespace testing_util

#endif  // KORVAL_TESTS_BITS_H_

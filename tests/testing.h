// Shared test helpers: seeded inputs with special values, bitwise comparison, guarded tables.
#ifndef KORVAL_TESTS_TESTING_H_
#define KORVAL_TESTS_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "common/cpu.h"

namespace testing_util {

// The fixture of the tests run once per target (KORVAL_TARGET_TEST). A target this CPU lacks
// is skipped with a message, so it shows as skipped, never as passed.
class OnTarget : public ::testing::Test {
 public:
  korval::Target target() const { return target_; }
  korval::Target target_ = korval::Target::kBaseline;

 protected:
  void SetUp() override {
    if (!korval::target_supported(target_))
      GTEST_SKIP() << "this CPU cannot run the " << korval::target_name(target_) << " target";
  }
};

// Registers the test that make() creates as suite.name/<target> for every target, in the
// list's order.
inline bool register_on_targets(const char *suite, const char *name, const char *file, int line,
                                OnTarget *(*make)()) {
  for (int t = 0; t < korval::kTargetCount; ++t) {
    const auto target = static_cast<korval::Target>(t);
    const std::string full = std::string(name) + "/" + korval::target_name(target);
    ::testing::RegisterTest(suite, full.c_str(), nullptr, nullptr, file, line,
                            [make, target]() -> OnTarget * {
                              OnTarget *test = make();
                              test->target_ = target;
                              return test;
                            });
  }
  return true;
}

}  // namespace testing_util

// A test run once per target and named by it, Suite.Name/avx512; its body reads target().
// A suite holds only such tests.
#define KORVAL_TARGET_TEST(suite, name)                                                          \
  class suite##_##name##_OnTarget : public ::testing_util::OnTarget {                            \
    void TestBody() override;                                                                    \
  };                                                                                             \
  [[maybe_unused]] const bool suite##_##name##_registered = ::testing_util::register_on_targets( \
      #suite, #name, __FILE__, __LINE__,                                                         \
      []() -> ::testing_util::OnTarget * { return new suite##_##name##_OnTarget; });             \
  void suite##_##name##_OnTarget::TestBody()

namespace testing_util {

// The non-empty groups of grouping m of like's labels (M x n, column-major, groups 1..G) and
// whether their sizes are within one column of each other: what the default plan of the
// grouping depends on besides n.
struct GroupCount {
  std::int32_t groups;
  bool even;
};
inline GroupCount nonempty_groups(const std::int32_t *labels, std::int32_t M, std::int32_t m,
                                  std::int32_t n, std::int32_t G) {
  std::vector<std::int32_t> size(G > 0 ? std::size_t(G) : 0, 0);
  for (std::int32_t k = 0; k < n; ++k) {
    const std::int32_t j = labels[std::size_t(m) + std::size_t(k) * std::size_t(M)];
    if (j >= 1 && j <= G) ++size[std::size_t(j - 1)];
  }
  GroupCount c{0, true};
  std::int32_t smallest = n, largest = 0;
  for (std::int32_t s : size) {
    if (s == 0) continue;
    ++c.groups;
    smallest = std::min(smallest, s);
    largest = std::max(largest, s);
  }
  c.even = largest - smallest <= 1;
  return c;
}

// The seed of a randomized test: KORVAL_SEED from the environment, else a fixed default.
// Tests print it through SCOPED_TRACE so that a failure can be replayed.
inline std::uint64_t seed(std::uint64_t salt = 0) {
  const char *env = std::getenv("KORVAL_SEED");
  const std::uint64_t base = env ? std::strtoull(env, nullptr, 0) : 20261222u;
  return base * 0x9E3779B97F4A7C15ull + salt;
}

inline std::string show(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a (%.17g)", x, x);
  return buf;
}

// Compares two tables element by element and reports the first few differences.
inline ::testing::AssertionResult same_table(const double *got, const double *want,
                                             std::size_t count) {
  std::size_t bad = 0;
  std::string what;
  for (std::size_t e = 0; e < count; ++e) {
    if (same(got[e], want[e])) continue;
    if (bad++ < 4) what += "\n  [" + std::to_string(e) + "] got " + show(got[e]) + ", want " + show(want[e]);
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " of " << count << " elements differ:" << what;
}

// Values for randomized inputs: mostly ordinary numbers of a chosen scale, with a chosen share
// of zeros of both signs, infinities, NaN, huge, tiny and subnormal values.
class Values {
 public:
  Values(std::uint64_t seed, double special_share) : rng_(seed), special_(special_share) {}

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  double special() {
    static constexpr double kSpecial[] = {
        0.0, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), 1e300, -1e300, 1e-300, -1e-300,
        std::numeric_limits<double>::denorm_min(), -4.9e-320, 2.2250738585072014e-308, 1.0, -1.0};
    return kSpecial[integer(0, int(sizeof kSpecial / sizeof kSpecial[0]) - 1)];
  }

  // An ordinary value in [lo, hi], or a special value with probability special_share.
  double value(double lo, double hi) { return chance(special_) ? special() : uniform(lo, hi); }

  std::mt19937_64 &rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  double special_;
};

// An output table with canary elements on both sides, to show that a routine writes exactly
// its elements and nothing around them.
class GuardedTable {
 public:
  static constexpr std::size_t kGuard = 16;
  explicit GuardedTable(std::size_t count, double fill = 12345.678)
      : count_(count), store_(count + 2 * kGuard, kCanary) {
    for (std::size_t e = 0; e < count; ++e) store_[kGuard + e] = fill;
  }
  double *data() { return store_.data() + kGuard; }
  const double *data() const { return store_.data() + kGuard; }
  std::size_t size() const { return count_; }
  bool guards_intact() const {
    for (std::size_t e = 0; e < kGuard; ++e)
      if (bits(store_[e]) != bits(kCanary) || bits(store_[kGuard + count_ + e]) != bits(kCanary))
        return false;
    return true;
  }

 private:
  static constexpr double kCanary = -7.0e77;
  std::size_t count_;
  std::vector<double> store_;
};

}  // namespace testing_util

#endif  // KORVAL_TESTS_TESTING_H_

// KORVAL_ASSERT as the sanitizer and fuzz builds compile it: a false condition stops the
// process and names itself, a true one does nothing.
#define KORVAL_DEBUG_ASSERTS 1
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/assertions.h"
#include "common/overlap.h"
#include "korval.h"

namespace {

TEST(DebugAssertDeathTest, AFalseConditionAbortsNamingItsTextAndPlace) {
  int n = 3;
  KORVAL_ASSERT(n == 3);
  EXPECT_DEATH(KORVAL_ASSERT(n + 1 == 3),
               "korval: .*test_assertions.cpp:[0-9]+: assertion failed: n \\+ 1 == 3");
}

// Outputs must not overlap inputs: the entry assertion of every routine, on a table of
// aliasing cases (an output placed on an input, or straddling its end) and separate buffers.
TEST(DebugAssert, OverlapOfAnOutputWithAnInputIsFound) {
  // One arena holds every argument, so that an output can be placed on any of them.
  std::vector<double> arena(256, 0.5);
  double *const data = arena.data();  // N x n = 4 x 3 (product: 4 x 2), then a gap
  double *const rowvar = data + 32;   // 4
  double *const var = data + 40;      // A, B
  double *const mats = data + 48;     // product: K = 2 matrices 2 x 2
  double *const design = data + 56;   // fit: n x p = 3 x 1
  double *const free_out = data + 128;  // used by nothing else
  std::vector<std::int32_t> ints(64, 1);
  std::int32_t *const labels = ints.data();                    // M x n = 2 x 3
  std::int32_t *const M = labels + 6, *const G = labels + 7;   // M = 2, G: 2 values
  std::int32_t *const reml = labels + 9;
  std::int32_t *const free_status = labels + 32;
  *M = 2;
  const std::int32_t dims[3] = {4, 3, 1}, pdims[3] = {4, 2, 2}, negative_p[3] = {4, 3, -5};
  const auto like_ok = [&](const void *out, std::size_t size) {
    return korval::density_args_disjoint(data, dims, rowvar, var, var + 1, labels, M, G, out,
                                          size);
  };
  const auto check_ok = [&](const void *out) {
    return korval::density_args_disjoint(nullptr, dims, rowvar, var, var + 1, labels, M, G, out,
                                          sizeof(std::int32_t));
  };
  const auto fit_ok = [&](const double *out) {
    return korval::fit_args_disjoint(data, dims, design, labels, M, G, reml, out,
                                     KORVAL_FIT_COLUMNS);
  };
  struct Row {
    const char *what;
    bool got, want;
  };
  const Row rows[] = {
      {"like: separate dens", like_ok(free_out, sizeof(double)), true},
      {"like: dens = data", like_ok(data, sizeof(double)), false},
      {"like: dens ends on rowvar's first element", like_ok(rowvar - 7, sizeof(double)), false},
      {"like: dens just before rowvar", like_ok(rowvar - 8, sizeof(double)), true},
      {"like: dens on groupvar", like_ok(var - 3, sizeof(double)), false},
      {"like: dens on the labels", like_ok(labels, sizeof(double)), false},
      {"check: separate status", check_ok(free_status), true},
      {"check: status on rowvar", check_ok(rowvar), false},
      {"check: status on ngroups", check_ok(G - 7), false},
      {"product: separate forms", korval::product_args_disjoint(data, pdims, mats, free_out),
       true},
      {"product: forms = mats", korval::product_args_disjoint(data, pdims, mats, mats), false},
      {"product: forms = data", korval::product_args_disjoint(data, pdims, mats, data), false},
      {"fit: separate estimates", fit_ok(free_out), true},
      {"fit: estimates = data", fit_ok(data), false},
      {"fit: estimates on the design", fit_ok(design - 20), false},
      // p < 0 is outside the interface and fit writes nothing: no extent to overlap.
      {"fit: p < 0", korval::fit_args_disjoint(data, negative_p, design, labels, M, G, reml, data,
                                               KORVAL_FIT_COLUMNS),
       true},
  };
  for (const Row &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

// The same assertion stops a routine called with overlapping arguments, where the library was
// built with its assertions (the sanitizer and fuzz builds).
TEST(DebugAssertDeathTest, ARoutineCalledWithAnOutputOnAnInputAborts) {
#if defined(KORVAL_LIBRARY_ASSERTS)
  std::vector<double> x(8, 0.25);
  const std::int32_t dims[3] = {2, 2, 2}, M = 1, G = 1, labels[2] = {1, 1};
  const double s[2] = {1, 1}, A = 1, B = 0;
  EXPECT_DEATH(like(x.data(), dims, s, &A, &B, labels, &M, &G, x.data()),
               "assertion failed: korval::density_args_disjoint");
  EXPECT_DEATH(loglike(x.data(), dims, s, &A, &B, labels, &M, &G, x.data() + 1),
               "assertion failed: korval::density_args_disjoint");
  EXPECT_DEATH(product(x.data(), dims, x.data(), x.data() + 4),
               "assertion failed: korval::product_args_disjoint");
  EXPECT_DEATH(check(dims, s, &A, &B, labels, &M, &G, const_cast<std::int32_t *>(labels)),
               "assertion failed: korval::density_args_disjoint");
  std::vector<double> est(2 * 16, 0.0);
  EXPECT_DEATH(fit(est.data(), dims, est.data() + 4, labels, &M, &G, &M, est.data() + 6),
               "assertion failed: korval::fit_args_disjoint");
#else
  GTEST_SKIP() << "the library was built without KORVAL_DEBUG_ASSERTS";
#endif
}

}  // namespace

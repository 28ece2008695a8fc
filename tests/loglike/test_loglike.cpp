// loglike: the closed form against the __float128 evaluation (itself held to a dense Cholesky
// factorisation), the rules on special values and indefinite covariances, agreement with
// like, and the table contract, on every target this CPU runs and through the export.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "inputs.h"
#include "internal.h"
#include "korval.h"
#include "loglike_exact.h"
#include "testing.h"

namespace {

using testing_util::GuardedTable;
using testing_util::LikeArgs;
using testing_util::show;
using testing_util::Values;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Runner = std::function<void(const LikeArgs &, double *)>;

// The exported routine and the entry point of the target, by name.
std::vector<std::pair<std::string, Runner>> runners(korval::Target target) {
  std::vector<std::pair<std::string, Runner>> r;
  r.emplace_back("exported", [](const LikeArgs &a, double *out) { a.run(loglike, out); });
  r.emplace_back(korval::target_name(target), [target](const LikeArgs &a, double *out) {
    korval::loglike_on(target, a.data.data(), a.dims, a.rowvar.data(), &a.A, &a.B, a.labels.data(),
                       &a.M, a.ngroups.data(), out);
  });
  return r;
}

// Both tables are stored by columns, so row i starts at data + i and steps by N, and grouping m
// starts at labels + m and steps by M. With N = 5, row 2 is read from elements 2, 7, 12 and so on.
double exact_at(const LikeArgs &a, std::int32_t i, std::int32_t m) {
  const std::int32_t N = a.dims[0];
  return loglike_exact(a.data.data() + i, N, a.dims[1], a.rowvar[std::size_t(i)], a.A, a.B,
                       a.labels.data() + m, a.M, a.ngroups[std::size_t(m)]);
}

// Every element of every runner's table within loglike_close of the exact value; the table
// written exactly (canaries intact) and the inputs left as they were.
::testing::AssertionResult matches_exact(korval::Target target, const LikeArgs &a) {
  const LikeArgs before = a;
  const std::int32_t N = a.dims[0];
  std::string what;
  std::size_t bad = 0;
  for (const auto &[name, run] : runners(target)) {
    GuardedTable out(a.cells());
    run(a, out.data());
    if (!out.guards_intact()) return ::testing::AssertionFailure() << name << " wrote outside";
    for (std::int32_t m = 0; m < a.M; ++m)
      for (std::int32_t i = 0; i < N; ++i) {
        const double got = out.data()[std::size_t(i) + std::size_t(m) * std::size_t(N)];
        const double exact = exact_at(a, i, m);
        if (loglike_close(got, exact)) continue;
        if (bad++ < 4)
          what += "\n  " + name + " (" + std::to_string(i) + ", " + std::to_string(m) +
                  ") s=" + show(a.rowvar[std::size_t(i)]) + " G=" +
                  std::to_string(a.ngroups[std::size_t(m)]) + ": got " + show(got) +
                  ", exact " + show(exact);
      }
  }
  const auto same_bits = [](const auto &x, const auto &y) {
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0);
  };
  if (!same_bits(a.data, before.data) || !same_bits(a.rowvar, before.rowvar) ||
      !same_bits(a.labels, before.labels) || !same_bits(a.ngroups, before.ngroups))
    return ::testing::AssertionFailure() << "an input was modified";
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a.describe() << ": " << bad << " elements off" << what;
}

// Groupings with G_m in 0..gmax and labels in 0..G_m + 1 (so ungrouped columns, labels above
// G_m and empty groups occur).
void random_groupings(Values &v, LikeArgs *a, int gmax) {
  // Reads n and M from a, so both must be set before the call. The label of column k in grouping m
  // goes to m + k * M, the layout exact_at reads.
  const std::int32_t n = a->dims[1], M = a->M;
  a->ngroups.resize(std::size_t(M));
  a->labels.resize(std::size_t(M) * std::size_t(n));
  for (std::int32_t m = 0; m < M; ++m) {
    // G may be 0; labels are then 0 or 1 and each column is ungrouped.
    const int G = v.integer(0, gmax);
    a->ngroups[std::size_t(m)] = G;
    for (std::int32_t k = 0; k < n; ++k)
      a->labels[std::size_t(m) + std::size_t(k) * std::size_t(M)] = v.integer(0, G + 1);
  }
}

// Draws come from v in a fixed order: the row variances, the data column by column, then the
// groupings. Changing that order changes what a given seed produces. N, n and M size the vectors,
// so they must not be negative; a test that wants negative dimensions sets them afterwards.
LikeArgs make(Values &v, std::int32_t N, std::int32_t n, std::int32_t M, double A, double B,
              const std::function<double(std::int32_t)> &rowvar,
              const std::function<double(std::int32_t, std::int32_t)> &value, int gmax) {
  LikeArgs a;
  a.dims[0] = N;
  a.dims[1] = n;
  a.M = M;
  a.A = A;
  a.B = B;
  a.rowvar.resize(std::size_t(N));
  for (std::int32_t i = 0; i < N; ++i) a.rowvar[std::size_t(i)] = rowvar(i);
  a.data.resize(std::size_t(N) * std::size_t(n));
  for (std::int32_t k = 0; k < n; ++k)
    for (std::int32_t i = 0; i < N; ++i)
      a.data[std::size_t(i) + std::size_t(k) * std::size_t(N)] = value(i, k);
  random_groupings(v, &a, gmax);
  return a;
}

// --- The exact evaluation itself --------------------------------------------------------------

TEST(LoglikeExact, ClosedFormAgreesWithDenseCholesky) {
  const std::uint64_t seed = testing_util::seed(41);
  // The trace adds the seed to each failure message, so that a failing draw can be repeated.
  SCOPED_TRACE("KORVAL_SEED-derived seed " + std::to_string(seed));
  Values v(seed, 0.0);
  for (int trial = 0; trial < 400; ++trial) {
    // G can exceed n (n = 1 allows G = 2), so groups without columns occur.
    const std::int32_t n = v.integer(1, 24), G = v.integer(0, n / 2 + 2);
    std::vector<double> x(static_cast<std::size_t>(n));
    std::vector<std::int32_t> labels(static_cast<std::size_t>(n));
    // In about a third of the trials all values share an offset of up to 1e4, far larger than
    // their spread of 3, so the closed form has to survive cancellation as well.
    const double offset = v.chance(0.3) ? v.uniform(-1e4, 1e4) : 0.0;
    for (double &e : x) e = offset + v.uniform(-3.0, 3.0);
    // Labels run from -1 to G + 1, so both evaluations must treat the ones outside 1..G alike.
    for (std::int32_t &l : labels) l = v.integer(-1, G + 1);
    const double s = std::exp(v.uniform(-4.0, 4.0));
    // Negative A or B where the covariance stays positive definite: s + kA > 0 for k <= n, and
    // with A >= 0, w <= n / s, so that 1 + B w >= 0.1.
    const bool negative_A = v.chance(0.2);
    // Worked example for negative A: s = 2, n = 4 and a draw of 0.5 give A = -0.25, and a group of
    // all four columns has s + 4A = 1. Otherwise A / s runs from exp(-6), about 0.0025, to exp(8),
    // about 2981.
    const double A = negative_A ? -s * v.uniform(0.0, 1.0) / n : s * std::exp(v.uniform(-6, 8));
    // B is made negative only when A is not: a negative A raises w above n / s, and the bound 1 +
    // B w >= 0.1 would no longer follow.
    const double B = !negative_A && v.chance(0.25) ? -s * v.uniform(0.0, 0.9) / n
                                                   : s * std::exp(v.uniform(-6, 8));
    const double closed = loglike_exact_closed(x.data(), 1, n, s, A, B, labels.data(), 1, G);
    const double dense = loglike_exact_dense(x.data(), 1, n, s, A, B, labels.data(), 1, G);
    // The ranges above keep the covariance positive definite, so a NaN is an error in itself and
    // ends the test with the parameters that gave it.
    ASSERT_FALSE(std::isnan(closed)) << "n=" << n << " s=" << s << " A=" << A << " B=" << B;
    // The bound is relative for results above 1 in size and absolute below, because a log density
    // can pass through zero, where a relative bound could not be met.
    EXPECT_LE(std::fabs(closed - dense), 1e-15 * std::max(1.0, std::fabs(dense)))
        << "n=" << n << " s=" << s << " A=" << A << " B=" << B << ": closed " << show(closed)
        << ", dense " << show(dense);
  }
}

TEST(LoglikeExact, PinnedTwoColumnExample) {
  // Covariances [[2.5,1.5],[1.5,2.5]] (det 4, Q = 2) and [[2.5,0.5],[0.5,2.5]] (det 6, Q = 1):
  // log density = -Q/2 - log(det)/2 - 2 log(2.5066282731988805).
  const double x[2] = {1.0, -1.0};
  // With s = 1, A = 1, B = 0.5 the diagonal is s + A + B = 2.5; two columns of one group share A +
  // B = 1.5, columns of different groups only B = 0.5. x = (1, -1) is an eigenvector with
  // eigenvalue 2.5 - 1.5 = 1 or 2.5 - 0.5 = 2, which gives Q = 2 / 1 and 2 / 2.
  const std::int32_t one_group[2] = {1, 1}, two_groups[2] = {1, 2};
  const double c = std::log(2.5066282731988805);
  EXPECT_TRUE(loglike_close(loglike_exact(x, 1, 2, 1.0, 1.0, 0.5, one_group, 1, 1),
                            -1.0 - 0.5 * std::log(4.0) - 2 * c));
  EXPECT_TRUE(loglike_close(loglike_exact(x, 1, 2, 1.0, 1.0, 0.5, two_groups, 1, 2),
                            -0.5 - 0.5 * std::log(6.0) - 2 * c));
}

// --- Accuracy ---------------------------------------------------------------------------------

KORVAL_TARGET_TEST(LoglikeOn, BenchmarkLikeWorkloadsMatchExact) {
  const std::uint64_t seed = testing_util::seed(42);
  SCOPED_TRACE("KORVAL_SEED-derived seed " + std::to_string(seed));
  Values v(seed, 0.0);
  const struct {
    std::int32_t N, n, M;
    bool equal;
  } shapes[] = {{200, 16, 50, false}, {40, 64, 10, false}, {37, 8, 20, false},
                {61, 16, 12, true},   {13, 3, 7, false},   {9, 33, 5, false}};
  for (const auto &sh : shapes) {
    LikeArgs a = make(
        v, sh.N, sh.n, sh.M, 0.7, 0.3,
        [&](std::int32_t) { return sh.equal ? 1.3 : v.uniform(0.2, 2.0); },
        [&](std::int32_t, std::int32_t) { return v.uniform(-0.9, 0.9); }, sh.n / 2 + 1);
    EXPECT_TRUE(matches_exact(target(), a));
  }
}

KORVAL_TARGET_TEST(LoglikeOn, HardCasesMatchExact) {
  const std::uint64_t seed = testing_util::seed(43);
  SCOPED_TRACE("KORVAL_SEED-derived seed " + std::to_string(seed));
  Values v(seed, 0.0);
  const auto uniform_s = [&](double lo, double hi) {
    return [&v, lo, hi](std::int32_t) { return std::exp(v.uniform(std::log(lo), std::log(hi))); };
  };
  const auto noise = [&](double scale) {
    return [&v, scale](std::int32_t, std::int32_t) { return v.uniform(-scale, scale); };
  };
  struct Case {
    const char *name;
    std::function<LikeArgs()> make_args;
  };
  const Case cases[] = {
      {"A/s up to 1e8",
       [&] { return make(v, 23, 12, 9, 1e8, 0.3, uniform_s(1.0, 3.0), noise(2.0), 6); }},
      {"B/s up to 1e8",
       [&] { return make(v, 23, 12, 9, 0.7, 1e8, uniform_s(1.0, 3.0), noise(2.0), 6); }},
      {"A/s and B/s 1e8, s small",
       [&] { return make(v, 19, 20, 6, 1e-2, 1e-2, uniform_s(1e-10, 3e-10), noise(1e-4), 8); }},
      {"near-constant groups",
       [&] {
         // Groups of one grouping hold values that differ only in the 9th digit.
         LikeArgs a = make(v, 17, 24, 1, 0.7, 0.3, uniform_s(0.5, 2.0), noise(1.0), 4);
         for (std::int32_t k = 0; k < 24; ++k)
           for (std::int32_t i = 0; i < 17; ++i) {
             const double level = 100.0 * a.labels[std::size_t(k)];
             a.data[std::size_t(i) + std::size_t(k) * 17] = level + 1e-7 * v.uniform(-1, 1);
           }
         a.rowvar.assign(17, 1e-14);
         return a;
       }},
      {"large common offset",
       [&] {
         return make(v, 21, 16, 8, 0.7, 0.3, uniform_s(0.2, 2.0),
                     [&](std::int32_t, std::int32_t) { return 1e8 + v.uniform(-1, 1); }, 8);
       }},
      {"large offset, tiny variances",
       [&] {
         return make(v, 21, 16, 8, 1e-6, 1e-6, uniform_s(1e-6, 1e-5),
                     [&](std::int32_t, std::int32_t) { return -3e5 + v.uniform(-1e-2, 1e-2); }, 8);
       }},
      {"n = 2000",
       [&] { return make(v, 6, 2000, 3, 0.7, 0.3, uniform_s(0.2, 2.0), noise(1.0), 300); }},
      {"n = 2000, few large groups",
       [&] { return make(v, 5, 2000, 3, 5.0, 50.0, uniform_s(0.2, 2.0), noise(1.0), 3); }},
      {"s from 1e-200 to 1e200",
       [&] {
         LikeArgs a = make(v, 30, 10, 6, 0.0, 0.0, uniform_s(1e-200, 1e200), noise(2.0), 5);
         for (std::int32_t k = 0; k < 10; ++k)
           for (std::int32_t i = 0; i < 30; ++i)
             a.data[std::size_t(i) + std::size_t(k) * 30] *= std::sqrt(a.rowvar[std::size_t(i)]);
         a.A = 0.0;
         a.B = 0.0;
         return a;
       }},
      {"s 1e-200, A and B ordinary",
       [&] { return make(v, 9, 14, 6, 0.7, 0.3, uniform_s(1e-200, 1e-199), noise(1e-99), 7); }},
      {"s 1e200, A and B ordinary",
       [&] { return make(v, 9, 14, 6, 0.7, 0.3, uniform_s(1e200, 1e201), noise(1e100), 7); }},
      {"A negative, close to -s/k",
       [&] {
         LikeArgs a = make(v, 15, 12, 8, 0.0, 0.3, uniform_s(1.0, 1.0001), noise(1.0), 1);
         a.A = -1.0 / 12 * (1 - 1e-7);  // one group of up to 12 columns nearly singular
         return a;
       }},
      {"B negative, 1 + B w near 0",
       [&] {
         LikeArgs a = make(v, 15, 10, 5, 0.0, 0.0, uniform_s(1.0, 1.0), noise(1.0), 0);
         a.B = -0.1 * (1 - 1e-6);  // w = 10 without groups
         return a;
       }},
      {"the row's first value far from the rest",
       [&] {
         // Column 0 alone in a group whose variance is 1e12 s, so that its own term is small;
         // the other columns, ungrouped, spread by about 1 around 1: shifted by column 0 they
         // lose the digits that carry their spread, which the result needs.
         LikeArgs a = make(v, 13, 12, 3, 1e12, 0.3, uniform_s(1.0, 1.0), noise(1.0), 0);
         for (std::int32_t i = 0; i < 13; ++i) {
           a.data[std::size_t(i)] = 1e6;
           for (std::int32_t k = 1; k < 12; ++k) a.data[std::size_t(i) + std::size_t(k) * 13] += 1;
         }
         for (std::int32_t m = 0; m < 3; ++m) {
           a.ngroups[std::size_t(m)] = 1;
           for (std::int32_t k = 0; k < 12; ++k) a.labels[std::size_t(m) + std::size_t(k) * 3] = k == 0;
         }
         return a;
       }},
      {"a part's first value far from the rest of it",
       [&] {
         // Grouping 0 is one group whose first column lies 1e4 from the others, spread by
         // about 1e-3: sums of squares about that column cancel to about 1/40 of themselves.
         LikeArgs a = make(v, 9, 40, 3, 0.7, 0.3, uniform_s(0.5, 2.0), noise(1e-3), 3);
         for (std::int32_t i = 0; i < 9; ++i) a.data[std::size_t(i)] += 1e4;
         a.ngroups[0] = 1;
         for (std::int32_t k = 0; k < 40; ++k) a.labels[std::size_t(k) * 3] = 1;
         return a;
       }},
      {"n = 64, one column a group and groups of every size, A/s and B/s up to 1e6",
       [&] {
         // The longest chains of roundings the kernels bound: 64 parts of one column, and
         // groupings of parts of mixed sizes with ungrouped columns.
         LikeArgs a = make(v, 35, 64, 4, 1e6, 1e6, uniform_s(0.5, 2.0), noise(1.0), 40);
         a.ngroups[0] = 64;
         for (std::int32_t k = 0; k < 64; ++k) a.labels[std::size_t(k) * 4] = k + 1;
         return a;
       }},
      {"n = 64, two tight groups 2e4 apart, A/s 1e12",
       [&] {
         // The row's mean lies between the groups: the shifted values are about 1e4, the sums
         // of squares within the groups about 1e-5, so that the one-pass forms cancel nearly
         // all of their digits and the rounding bound must send the pairs to the careful path.
         LikeArgs a = make(v, 19, 64, 2, 1e12, 0.3, uniform_s(0.5, 2.0), noise(1e-3), 2);
         for (std::int32_t m = 0; m < 2; ++m) {
           a.ngroups[std::size_t(m)] = 2;
           for (std::int32_t k = 0; k < 64; ++k)
             a.labels[std::size_t(m) + std::size_t(k) * 2] = (k < 32) == (m == 0) ? 1 : 2;
         }
         for (std::int32_t k = 0; k < 64; ++k)
           for (std::int32_t i = 0; i < 19; ++i)
             a.data[std::size_t(i) + std::size_t(k) * 19] += k < 32 ? 1e4 : -1e4;
         return a;
       }},
      {"s 1e-110 and B 1e110: w (1 + B w) past the largest double",
       [&] { return make(v, 9, 12, 4, 1e-3, 1e110, uniform_s(1e-110, 2e-110), noise(1e-55), 5); }},
      {"weights 1e300 apart",
       [&] { return make(v, 11, 9, 6, 1e150, 0.5, uniform_s(1e-150, 1e-149), noise(1.0), 4); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(matches_exact(target(), c.make_args()));
  }
}

KORVAL_TARGET_TEST(LoglikeOn, RandomInputsWithSpecialValuesMatchExact) {
  const std::uint64_t seed = testing_util::seed(44);
  SCOPED_TRACE("KORVAL_SEED-derived seed " + std::to_string(seed));
  Values v(seed, 0.08);
  for (int trial = 0; trial < 300; ++trial) {
    const LikeArgs a = testing_util::random_like(v, v.integer(1, 14), v.integer(0, 20),
                                                 v.integer(1, 6));
    ASSERT_TRUE(matches_exact(target(), a)) << "trial " << trial;
  }
}

// --- Special values and indefinite covariances ------------------------------------------------

KORVAL_TARGET_TEST(LoglikeOn, NonPositiveDefiniteAndNonFiniteRules) {
  enum Want { kNaNResult, kMinusInf, kFinite };
  const struct {
    const char *name;
    std::vector<double> x;
    double s, A, B;
    std::vector<std::int32_t> labels;
    std::int32_t G;
    Want want;
  } cases[] = {
      {"ordinary", {0.5, -0.25, 1.0}, 1.0, 0.7, 0.3, {1, 1, 0}, 1, kFinite},
      {"s = 0", {0.5, -0.25, 1.0}, 0.0, 0.7, 0.3, {1, 1, 0}, 1, kNaNResult},
      {"s < 0", {0.5, -0.25, 1.0}, -1.0, 0.7, 0.3, {1, 1, 0}, 1, kNaNResult},
      {"s NaN", {0.5, -0.25, 1.0}, kNaN, 0.7, 0.3, {1, 1, 0}, 1, kNaNResult},
      {"s infinite", {0.5, -0.25, 1.0}, kInf, 0.7, 0.3, {1, 1, 0}, 1, kNaNResult},
      {"A infinite", {0.5, -0.25, 1.0}, 1.0, kInf, 0.3, {1, 1, 0}, 1, kNaNResult},
      {"A NaN, no groups", {0.5, -0.25, 1.0}, 1.0, kNaN, 0.3, {0, 0, 0}, 0, kNaNResult},
      {"B -inf", {0.5, -0.25, 1.0}, 1.0, 0.7, -kInf, {1, 1, 0}, 1, kNaNResult},
      {"s + 2A = 0", {0.5, -0.25, 1.0}, 1.0, -0.5, 0.0, {1, 1, 0}, 1, kNaNResult},
      {"s + 2A < 0", {0.5, -0.25, 1.0}, 1.0, -0.6, 0.0, {1, 1, 0}, 1, kNaNResult},
      {"s + 2A > 0", {0.5, -0.25, 1.0}, 1.0, -0.4, 0.0, {1, 1, 0}, 1, kFinite},
      {"A < 0, only empty groups", {0.5, -0.25, 1.0}, 1.0, -5.0, 0.0, {0, 3, 0}, 2, kFinite},
      {"1 + B w = 0 (w = 1)", {0.5, -0.25, 1.0}, 3.0, 0.0, -1.0, {0, 0, 0}, 0, kNaNResult},
      {"1 + B w < 0", {0.5, -0.25, 1.0}, 3.0, 0.0, -1.5, {0, 0, 0}, 0, kNaNResult},
      {"1 + B w > 0", {0.5, -0.25, 1.0}, 3.0, 0.0, -0.9, {0, 0, 0}, 0, kFinite},
      {"1 + B w = 0 with a group (w = 1/2 + 1/2)", {0.5, -0.25, 1.0}, 2.0, 1.0, -1.0, {1, 1, 0},
       1, kNaNResult},
      {"NaN in the row", {0.5, kNaN, 1.0}, 1.0, 0.7, 0.3, {1, 1, 0}, 1, kNaNResult},
      {"+inf in the row", {0.5, kInf, 1.0}, 1.0, 0.7, 0.3, {1, 1, 0}, 1, kMinusInf},
      {"-inf in the row", {-kInf, 0.0, 1.0}, 1.0, 0.7, 0.3, {1, 1, 0}, 1, kMinusInf},
      {"inf and NaN in the row", {kInf, kNaN, 1.0}, 1.0, 0.7, 0.3, {1, 1, 0}, 1, kNaNResult},
      {"inf, not positive definite", {kInf, 0.0, 1.0}, 0.0, 0.7, 0.3, {1, 1, 0}, 1, kNaNResult},
      {"values near the largest double", {1e308, -1e308, 1e308}, 1.0, 0.7, 0.3, {1, 1, 0}, 1,
       kMinusInf},
      {"values 1e300, s 1e300", {1e300, -1e300, 1e300}, 1e300, 0.7, 0.3, {1, 1, 0}, 1, kFinite},
      {"subnormal s", {1e-160, -2e-160, 1e-161}, 4.9e-324, 1e-320, 0.0, {1, 1, 0}, 1, kFinite},
      {"no columns", {}, 1.0, 0.7, 0.3, {}, 2, kFinite},
      {"no columns, s = 0", {}, 0.0, 0.7, 0.3, {}, 2, kNaNResult},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LikeArgs a;
    a.dims[0] = 1;
    a.dims[1] = std::int32_t(c.x.size());
    a.M = 1;
    a.A = c.A;
    a.B = c.B;
    a.data = c.x;
    a.rowvar = {c.s};
    a.labels = c.labels;
    a.ngroups = {c.G};
    const double exact = exact_at(a, 0, 0);
    switch (c.want) {
      case kNaNResult: EXPECT_TRUE(std::isnan(exact)) << show(exact); break;
      case kMinusInf: EXPECT_EQ(exact, -kInf) << show(exact); break;
      case kFinite: EXPECT_TRUE(std::isfinite(exact)) << show(exact); break;
    }
    // The same row in every lane position of a block, and between ordinary rows.
    LikeArgs wide = a;
    const std::int32_t N = 11, n = a.dims[1];
    wide.dims[0] = N;
    wide.rowvar.assign(std::size_t(N), 1.0);
    wide.data.assign(std::size_t(N) * std::size_t(n), 0.125);
    for (std::int32_t i = 0; i < N; i += 3) {
      wide.rowvar[std::size_t(i)] = c.s;
      for (std::int32_t k = 0; k < n; ++k)
        wide.data[std::size_t(i) + std::size_t(k) * std::size_t(N)] = c.x[std::size_t(k)];
    }
    EXPECT_TRUE(matches_exact(target(), wide));
  }
}

// --- Agreement with like ----------------------------------------------------------------------

KORVAL_TARGET_TEST(LoglikeOn, ExpAgreesWithLikeOnWellConditionedCases) {
  const std::uint64_t seed = testing_util::seed(45);
  SCOPED_TRACE("KORVAL_SEED-derived seed " + std::to_string(seed));
  Values v(seed, 0.0);
  for (int trial = 0; trial < 60; ++trial) {
    const std::int32_t N = v.integer(1, 20), n = v.integer(0, 12), M = v.integer(1, 8);
    LikeArgs a = make(
        v, N, n, M, v.uniform(0.1, 1.5), v.uniform(0.1, 1.5),
        [&](std::int32_t) { return v.uniform(0.2, 2.0); },
        [&](std::int32_t, std::int32_t) { return v.uniform(-1.5, 1.5); }, n / 2 + 1);
    std::vector<double> dens(a.cells());
    a.run(like, dens.data());
    for (const auto &[name, run] : runners(target())) {
      std::vector<double> logs(a.cells());
      run(a, logs.data());
      for (std::size_t e = 0; e < a.cells(); ++e) {
        ASSERT_TRUE(std::isfinite(dens[e]) && dens[e] > 1e-250) << "not a well-conditioned case";
        EXPECT_LE(std::fabs(std::exp(logs[e]) - dens[e]), 1e-9 * dens[e])
            << name << " " << a.describe() << " element " << e << ": exp(loglike) "
            << show(std::exp(logs[e])) << ", like " << show(dens[e]);
      }
    }
  }
}

KORVAL_TARGET_TEST(LoglikeOn, FiniteWhereLikeUnderflows) {
  // Q about 4000: like gives 0, loglike the log density (exact to the closed form).
  LikeArgs a;
  a.dims[0] = 1;
  a.dims[1] = 40;
  a.M = 1;
  a.A = 0.5;
  a.B = 0.5;
  a.data.assign(40, 10.0);
  for (std::size_t k = 0; k < 40; k += 2) a.data[k] = -10.0;
  a.rowvar = {1.0};
  a.labels.assign(40, 0);
  a.ngroups = {0};
  double dens = -1.0;
  a.run(like, &dens);
  EXPECT_EQ(dens, 0.0);
  EXPECT_TRUE(matches_exact(target(), a));
}

// --- The table contract -----------------------------------------------------------------------

KORVAL_TARGET_TEST(LoglikeOn, EmptyTablesAreNotWrittenAndNegativeColumnsGiveNaN) {
  Values v(testing_util::seed(46), 0.0);
  const struct {
    std::int32_t N, n, M;
  } shapes[] = {{0, 3, 2}, {3, 3, 0}, {-2, 3, 2}, {3, 3, -1}, {0, -1, 0}};
  for (const auto &sh : shapes) {
    LikeArgs a = make(
        v, std::max(sh.N, 0), std::max(sh.n, 0), std::max(sh.M, 0), 0.7, 0.3,
        [](std::int32_t) { return 1.0; }, [](std::int32_t, std::int32_t) { return 0.5; }, 2);
    a.dims[0] = sh.N;
    a.dims[1] = sh.n;
    a.M = sh.M;
    for (const auto &[name, run] : runners(target())) {
      GuardedTable out(0);
      run(a, out.data());
      EXPECT_TRUE(out.guards_intact()) << name << " N=" << sh.N << " M=" << sh.M;
    }
  }
  // n < 0 with a non-empty table: NaN in every element, nothing outside.
  LikeArgs a;
  a.dims[0] = 5;
  a.dims[1] = -3;
  a.M = 2;
  a.A = 0.7;
  a.B = 0.3;
  a.rowvar.assign(5, 1.0);
  a.ngroups = {1, 2};
  for (const auto &[name, run] : runners(target())) {
    GuardedTable out(10);
    run(a, out.data());
    EXPECT_TRUE(out.guards_intact()) << name;
    for (std::size_t e = 0; e < 10; ++e) EXPECT_TRUE(std::isnan(out.data()[e])) << name << " " << e;
  }
}

KORVAL_TARGET_TEST(LoglikeOn, EveryRowCountAndLabelRange) {
  // Row counts across the lane widths and their tails (blocks of up to 32 rows, of 16 and 8 on
  // AVX-512, the last block overlapping the one before, and rows one at a time below 8 rows),
  // labels far above n (the sorted path), and groupings of one part and of n parts.
  Values v(testing_util::seed(47), 0.0);
  std::vector<std::int32_t> row_counts;
  for (std::int32_t N = 1; N <= 19; ++N) row_counts.push_back(N);
  row_counts.insert(row_counts.end(), {31, 32, 33, 47, 63});
  for (std::int32_t N : row_counts) {
    LikeArgs a = make(
        v, N, 7, 4, 0.7, 0.3, [&](std::int32_t) { return v.uniform(0.2, 2.0); },
        [&](std::int32_t, std::int32_t) { return v.uniform(-1, 1); }, 4);
    a.ngroups[1] = 2000000000;
    for (std::int32_t k = 0; k < 7; ++k) {
      a.labels[1 + std::size_t(k) * 4] = 1999999990 + (k % 3);
      a.labels[2 + std::size_t(k) * 4] = 1;
      a.labels[3 + std::size_t(k) * 4] = k + 1;
    }
    a.ngroups[2] = 1;
    a.ngroups[3] = 7;
    EXPECT_TRUE(matches_exact(target(), a)) << "N=" << N;
  }
}

}  // namespace

namespace {

// A row's value is the same whatever rows share its call and wherever it falls in it (a block
// of lanes, a shorter block, the last block that overlaps the one before, a row alone), so row
// blocks computed apart, as threads or a cluster compute them, give the bits of one call.
KORVAL_TARGET_TEST(LoglikeOn, RowValueDoesNotDependOnItsPlaceInTheCall) {
  const std::uint64_t seed = testing_util::seed(48);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Values v(seed, 0.0);
  for (std::int32_t n : {5, 16, 40}) {
    const std::int32_t N = 63;  // every block width of every target, and an overlapping last one
    std::vector<double> variances = {0.3, 1.3, 1.7};
    LikeArgs a = make(
        v, N, n, 3, 0.7, 0.3,
        [&](std::int32_t) {
          return v.chance(0.5) ? variances[std::size_t(v.integer(0, 2))] : v.uniform(0.2, 2.0);
        },
        [&](std::int32_t, std::int32_t) { return v.uniform(-0.9, 0.9); }, n / 2 + 1);
    for (const auto &[name, run] : runners(target())) {
      SCOPED_TRACE(name + " n=" + std::to_string(n));
      std::vector<double> whole(a.cells());
      run(a, whole.data());
      for (std::int32_t i = 0; i < N; ++i) {
        LikeArgs one = a;
        one.dims[0] = 1;
        one.rowvar = {a.rowvar[std::size_t(i)]};
        one.data.resize(std::size_t(n));
        for (std::int32_t k = 0; k < n; ++k)
          one.data[std::size_t(k)] = a.data[std::size_t(i) + std::size_t(k) * std::size_t(N)];
        std::vector<double> alone(one.cells());
        run(one, alone.data());
        for (std::int32_t m = 0; m < a.M; ++m)
          ASSERT_TRUE(testing_util::same(alone[std::size_t(m)],
                                         whole[std::size_t(i) + std::size_t(m) * std::size_t(N)]))
              << "row " << i << " grouping " << m << ": alone " << show(alone[std::size_t(m)])
              << ", in the call " << show(whole[std::size_t(i) + std::size_t(m) * std::size_t(N)]);
      }
    }
  }
}

}  // namespace

// check: its codes on hand-picked cases, its rule against loglike's NaN, and its accuracy
// promise against like and the extended-precision density over a random sweep that seeks out
// nearly singular intermediates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "checks/check.h"
#include "korval.h"
#include "loglike_exact.h"

namespace {

struct Case {
  const char *what;
  double s, A, B;
  std::vector<std::int32_t> labels;  // one grouping
  std::int32_t G;
  std::int32_t want;
};

std::int32_t status_of(double s, double A, double B, const std::vector<std::int32_t> &labels,
                       std::int32_t G) {
  const std::int32_t dims[2] = {1, static_cast<std::int32_t>(labels.size())}, M = 1;
  std::int32_t st = -1;
  check(dims, &s, &A, &B, labels.data(), &M, &G, &st);
  return st;
}

TEST(Check, CodesOfKnownCases) {
  const double big = 4.5e11;
  const std::vector<Case> cases = {
      {"ordinary", 1.0, 0.7, 0.3, {1, 1, 2, 2, 3}, 3, KORVAL_CHECK_FINE},
      {"no groups, B = 0", 2.0, 1.0, 0.0, {0, 0, 0}, 0, KORVAL_CHECK_FINE},
      {"n = 0", 1.5, 1.0, -3.0, {}, 0, KORVAL_CHECK_FINE},
      {"s + n B ~ 0 in the start step, cond ~ 3", 1.0, 1.0, -0.249999999999999, {1, 1, 2, 2}, 2,
       KORVAL_CHECK_INACCURATE},
      {"A / s = 4.5e11 at n = 2", 1.0, big, 0.0, {1, 1}, 1, KORVAL_CHECK_INACCURATE},
      {"s = 0", 0.0, 1.0, 0.0, {1, 1}, 1, KORVAL_CHECK_NOT_DEFINITE},
      {"s < 0", -1.0, 1.0, 0.0, {1, 1}, 1, KORVAL_CHECK_NOT_DEFINITE},
      {"s + n B = 0 exactly", 1.0, 0.0, -0.5, {0, 0}, 0, KORVAL_CHECK_NOT_DEFINITE},
      {"s + n B = 0 exactly in the start step, definite", 1.0, 1.0, -0.5, {1, 1}, 1,
       KORVAL_CHECK_INACCURATE},
      {"1 + B w < 0", 1.0, 1.0, -2.5, {1, 2}, 2, KORVAL_CHECK_NOT_DEFINITE},
      {"A infinite", 1.0, HUGE_VAL, 0.0, {1, 1}, 1, KORVAL_CHECK_NOT_DEFINITE},
      {"B NaN", 1.0, 1.0, NAN, {1, 1}, 1, KORVAL_CHECK_NOT_DEFINITE},
      {"s + k A = 0", 1.0, -0.5, 0.0, {1, 1}, 1, KORVAL_CHECK_NOT_DEFINITE},
      {"A < 0, definite", 1.0, -0.25, 0.0, {1, 1, 0}, 1, KORVAL_CHECK_NEGATIVE_GROUPVAR},
      {"A < 0, every group empty", 1.0, -0.25, 0.0, {0, 3, 0}, 2, KORVAL_CHECK_FINE},
      {"pow(s, n) underflows", 1e-200, 0.0, 0.0, {0, 0}, 0, KORVAL_CHECK_RANGE},
      {"pow(s, n) overflows", 1e160, 0.0, 0.0, {0, 0}, 0, KORVAL_CHECK_RANGE},
      {"the factors of D overflow", 1.0, 1e300, 0.0, {1, 2}, 2, KORVAL_CHECK_RANGE},
  };
  for (const Case &c : cases)
    EXPECT_EQ(status_of(c.s, c.A, c.B, c.labels, c.G), c.want) << c.what;
  // 2.5066282731988805^n overflows from n = 773.
  EXPECT_EQ(status_of(1.0, 0.0, 0.0, std::vector<std::int32_t>(800, 0), 0), KORVAL_CHECK_RANGE);
}

TEST(Check, TableLayoutAndRowsOfEqualVariance) {
  // N = 4 rows, M = 2 groupings; rows 1 and 2 share s (the second copies the first's code).
  const std::int32_t dims[2] = {4, 2}, M = 2, G[2] = {1, 2};
  const double s[4] = {1.0, 0.0, 0.0, 1.0}, A = 1.0, B = -0.4;
  const std::int32_t labels[4] = {1, 1, 1, 2};  // grouping 0: {1,1}; grouping 1: {1,2}
  std::int32_t st[9];
  std::fill(st, st + 9, -7);
  check(dims, s, &A, &B, labels, &M, G, st);
  // Grouping 0: w = 2/3, 1 + B w > 0; grouping 1: w = 1, 1 + B w = 0.6 > 0.
  const std::int32_t want[8] = {0, 1, 1, 0, 0, 1, 1, 0};
  for (int e = 0; e < 8; ++e) EXPECT_EQ(st[e], want[e]) << e;
  EXPECT_EQ(st[8], -7);  // nothing past the table
}

// The codes on random variances near the boundary of definiteness agree with loglike's NaN
// (finite rows), pair by pair.
TEST(Check, RefusesExactlyWhatLoglikeRefuses) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> U(0, 1);
  long refused = 0, total = 0;
  for (int rep = 0; rep < 3000; ++rep) {
    const std::int32_t n = 1 + static_cast<std::int32_t>(rng() % 9), G = 1 + rng() % 4;
    const std::int32_t N = 6, M = 1;
    std::vector<std::int32_t> labels(n);
    for (auto &l : labels) l = static_cast<std::int32_t>(rng() % (G + 1));
    std::vector<double> s(N), x(N * n);
    for (auto &v : s) v = std::exp2(8 * U(rng) - 4);
    for (auto &v : x) v = U(rng) - 0.5;
    double A = rep % 3 == 0 ? -s[0] / (1 + rng() % 4) * (1 + (U(rng) - 0.5) * 1e-15)
                            : std::exp2(10 * U(rng) - 5);
    if (rep % 7 == 0) A = 0;
    // B about -1/w for row 0 (w = 1^T C^-1 1), just above or below, or within a rounding.
    double w = 0;
    std::vector<int> count(G + 1, 0);
    for (auto l : labels) ++count[l];
    w += count[0] / s[0];
    for (int j = 1; j <= G; ++j)
      if (count[j]) w += count[j] / (s[0] + count[j] * A);
    const double eps = std::exp2(-10 - 45 * U(rng)) * (rng() % 2 ? 1 : -1);
    const double B = -1 / w * (1 + eps);
    const std::int32_t dims[2] = {N, n};
    std::vector<std::int32_t> st(N);
    std::vector<double> ll(N);
    check(dims, s.data(), &A, &B, labels.data(), &M, &G, st.data());
    loglike(x.data(), dims, s.data(), &A, &B, labels.data(), &M, &G, ll.data());
    for (int i = 0; i < N; ++i) {
      ++total;
      refused += st[i] == KORVAL_CHECK_NOT_DEFINITE;
      ASSERT_EQ(st[i] == KORVAL_CHECK_NOT_DEFINITE, std::isnan(ll[i]))
          << "s " << s[i] << " A " << A << " B " << B << " n " << n << " status " << st[i];
    }
  }
  EXPECT_GT(refused, total / 10);
  EXPECT_LT(refused, total * 9 / 10);
}

// One random case of the sweep: variances, a grouping, and which kind it is.
struct Draw {
  double s, A, B;
  std::vector<std::int32_t> labels;
  std::int32_t G;
  bool ordinary;  // no nearly singular intermediate and condition number below 100
};

// The scaled closed forms: d_j after each group in label order, and the largest and smallest
// eigenvalue bounds of Sigma / s.
void shape(const Draw &d, double *dmin, double *cond) {
  const std::int32_t n = static_cast<std::int32_t>(d.labels.size());
  const double a = d.A / d.s, b = d.B / d.s;
  double w = n, dd = 1 + n * b, kmax = 0;
  *dmin = std::fabs(dd);
  for (std::int32_t j = 1; j <= d.G; ++j) {
    const double k = static_cast<double>(std::count(d.labels.begin(), d.labels.end(), j));
    if (k == 0) continue;
    w = w - k + k / (1 + a * k);
    dd = 1 + b * w;
    *dmin = std::min(*dmin, std::fabs(dd));
    kmax = std::max(kmax, k);
  }
  *cond = (1 + n * std::max(b, 0.0) + a * kmax) / std::min(1.0, dd);
}

Draw draw(std::mt19937_64 &rng) {
  std::uniform_real_distribution<double> U(0, 1);
  Draw d;
  const std::uint64_t size_kind = rng() % 16;
  const std::int32_t n =
      1 + static_cast<std::int32_t>(rng() % (size_kind == 0 ? 160 : size_kind < 4 ? 48 : 12));
  d.G = 1 + static_cast<std::int32_t>(rng() % (n / 2 + 1));
  d.labels.resize(n);
  for (auto &l : d.labels) l = static_cast<std::int32_t>(rng() % (d.G + 1));
  d.s = std::pow(10.0, 6 * U(rng) - 3);
  const int kind = static_cast<int>(rng() % 6);
  double a = kind == 1 ? std::pow(10.0, 14 * U(rng) - 2) : std::pow(10.0, 4 * U(rng) - 3);
  if (rng() % 8 == 0) a = 0;
  double b = std::pow(10.0, 4 * U(rng) - 3) * (rng() % 2 ? 1 : -0.2 / n);
  // w_j after each non-empty group, for the kinds that aim at a nearly singular step.
  std::vector<double> ws{static_cast<double>(n)};
  double w = n;
  for (std::int32_t j = 1; j <= d.G; ++j) {
    const double k = static_cast<double>(std::count(d.labels.begin(), d.labels.end(), j));
    if (k == 0) continue;
    w = w - k + k / (1 + a * k);
    ws.push_back(w);
  }
  const double eps = std::pow(10.0, -16 * U(rng));
  if (kind == 2) b = -1 / ws[0] * (1 - eps);                          // s + nB ~ 0
  if (kind == 3) b = -1 / ws[rng() % ws.size()] * (1 - eps);          // some d_j ~ 0
  if (kind == 4) b = -1 / ws.back() * (1 - eps);                      // nearly indefinite
  if (kind == 5) b = std::pow(10.0, 12 * U(rng) - 2);                 // large B
  d.A = a * d.s;
  d.B = b * d.s;
  double dmin = 0, cond = 0;
  shape(d, &dmin, &cond);
  d.ordinary = dmin >= 0.05 && cond <= 100;
  return d;
}

// like's relative error against the exact density (exp of the extended-precision log density
// with like's constant), over rows of several kinds, in units of 1 + Q.
TEST(Check, StatusZeroKeepsLikeWithinItsBound) {
  std::mt19937_64 rng(20270103);
  std::normal_distribution<double> Z(0, 1);
  long pairs = 0, fine = 0, inaccurate = 0, ordinary = 0, ordinary_alarm = 0, unconfirmed = 0;
  double worst_fine = 0, worst_ratio = 0;
  for (int rep = 0; rep < 6000; ++rep) {
    const Draw d = draw(rng);
    const std::int32_t n = static_cast<std::int32_t>(d.labels.size()), N = 8, M = 1;
    const std::int32_t dims[2] = {N, n};
    std::vector<double> s(N, d.s), x(static_cast<std::size_t>(N) * n), dens(N);
    // Rows: under the covariance (where B >= 0 it is a sum of independent parts), along 1, along
    // a group, within a group, and plain noise at several scales.
    for (std::int32_t i = 0; i < N; ++i) {
      const double scale = std::pow(10.0, (static_cast<int>(rng() % 5) - 2) * 0.5);
      const double c0 = Z(rng), gz = Z(rng);
      std::vector<double> zg(d.G + 1);
      for (auto &v : zg) v = Z(rng);
      for (std::int32_t k = 0; k < n; ++k) {
        const std::int32_t l = d.labels[k];
        double v = std::sqrt(d.s) * Z(rng);
        switch (i % 4) {
          case 0: v += std::sqrt(d.A) * (l ? zg[l] : 0) + std::sqrt(std::fabs(d.B)) * c0; break;
          case 1: v += std::sqrt(d.A + std::fabs(d.B)) * n * c0; break;
          case 2: v += l == 1 ? std::sqrt(d.A + std::fabs(d.B)) * gz * n : 0; break;
          default: break;
        }
        x[i + static_cast<std::size_t>(k) * N] = v * scale;
      }
    }
    std::int32_t st[N];
    check(dims, s.data(), &d.A, &d.B, d.labels.data(), &M, &d.G, st);
    like(x.data(), dims, s.data(), &d.A, &d.B, d.labels.data(), &M, &d.G, dens.data());
    const std::vector<double> zero(n, 0.0);
    const double l0 = loglike_exact(zero.data(), 1, n, d.s, d.A, d.B, d.labels.data(), 1, d.G);
    const bool pd = !std::isnan(l0);
    ASSERT_EQ(st[0] == KORVAL_CHECK_NOT_DEFINITE, !pd);
    if (!pd) continue;
    ordinary += d.ordinary;
    ordinary_alarm += d.ordinary && st[0] == KORVAL_CHECK_INACCURATE;
    inaccurate += st[0] == KORVAL_CHECK_INACCURATE;
    double worst_here = 0;
    for (std::int32_t i = 0; i < N; ++i) {
      ASSERT_EQ(st[i], st[0]);
      const double lx = loglike_exact(x.data() + i, N, n, d.s, d.A, d.B, d.labels.data(), 1,
                                      d.G);
      const double Q = -2 * (lx - l0);
      if (!(dens[i] >= DBL_MIN) || !std::isfinite(dens[i]) || !(Q < 1400)) continue;
      const long double err =
          std::fabs(std::expm1l(std::log(static_cast<long double>(dens[i])) - lx));
      const double rel = static_cast<double>(err) / (1 + Q);
      worst_here = std::max(worst_here, rel);
      ++pairs;
      if (st[i] == KORVAL_CHECK_FINE) {
        ++fine;
        worst_fine = std::max(worst_fine, rel);
        EXPECT_LE(rel, korval::kCheckTolerance)
            << "s " << d.s << " A " << d.A << " B " << d.B << " n " << n << " G " << d.G;
      }
    }
    if (st[0] == KORVAL_CHECK_INACCURATE && worst_here <= korval::kCheckTolerance) ++unconfirmed;
    if (st[0] == KORVAL_CHECK_FINE || st[0] == KORVAL_CHECK_INACCURATE) {
      // The bound itself holds for every row where it is small enough for its first-order
      // terms to describe the error.
      std::vector<std::int32_t> sizes;
      for (std::int32_t j = 1; j <= d.G; ++j) {
        const auto k = std::count(d.labels.begin(), d.labels.end(), j);
        if (k) sizes.push_back(static_cast<std::int32_t>(k));
      }
      const double e = korval::check_error_bound(d.s, d.A, d.B, n, sizes.data(),
                                                 static_cast<std::int32_t>(sizes.size()));
      if (e < 1e-3) worst_ratio = std::max(worst_ratio, worst_here / e);
    }
  }
  std::printf("check sweep: %ld pairs scored, %ld at status 0 (worst error %.3g (1 + Q)); "
              "%ld cases at status 2, %ld of them not confirmed by their rows; ordinary cases "
              "%ld, %ld alarms; worst error / bound %.3g\n",
              pairs, fine, worst_fine, inaccurate, unconfirmed, ordinary, ordinary_alarm,
              worst_ratio);
  // Alarms on ordinary cases come from intermediates that are indefinite (B < -s/n) but far
  // from singular, where the bound weighs a step's error by ||Sigma_j||^2 / lambda_min.
  EXPECT_LE(ordinary_alarm * 100, ordinary);
  EXPECT_LT(worst_ratio, 1.0);
}

}  // namespace

// fit against an independent dense evaluation: each row's covariance built as a matrix over its
// observed cells, Cholesky and generalised least squares in long double, the ML or REML
// criterion (beta profiled out) evaluated at the returned estimates and at points around them.
// The returned log-likelihood must equal the dense criterion there, every neighbour must be no
// better (a local optimum, boundaries included), beta must be the GLS coefficients, and the
// standard errors must match the inverse of a finite-difference Hessian of the dense
// criterion. Then the documented outcomes of degenerate data, the sizes outside the
// interface, and a call whose scratch cannot be had.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu.h"
#include "fit/dense.h"
#include "fit/stats.h"
#include "korval.h"

namespace {

constexpr int kCols = KORVAL_FIT_COLUMNS;
enum : int {
  kLoglik = 0, kRowvar, kGroupvar, kCommonvar, kSeRowvar, kSeGroupvar, kSeCommonvar, kNpar,
  kAic, kBic, kConverged, kIterations, kNobs, kBeta
};
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Problem {
  std::int32_t N = 0, n = 0, p = 0;
  std::vector<double> data;            // N x n, NaN missing
  std::vector<double> design;          // n x p
  std::vector<std::int32_t> labels;    // one grouping, n labels
  std::int32_t G = 0;
  double at(std::int32_t i, std::int32_t k) const {
    return data[std::size_t(i) + std::size_t(k) * std::size_t(N)];
  }
};

// Estimates of one grouping.
struct Estimates {
  std::vector<double> v;
  double operator[](int c) const { return v[std::size_t(c)]; }
};

// Calls fit on the groupings given (one labels vector each), with canaries around the table;
// returns the estimates of each grouping.
std::vector<Estimates> call_fit(const Problem &pr, const std::vector<std::vector<std::int32_t>> &groupings,
                                const std::vector<std::int32_t> &G, bool reml) {
  const std::int32_t M = std::int32_t(groupings.size());
  std::vector<std::int32_t> labels(std::size_t(M) * std::size_t(pr.n));
  for (std::int32_t m = 0; m < M; ++m)
    for (std::int32_t k = 0; k < pr.n; ++k)
      labels[std::size_t(m) + std::size_t(k) * std::size_t(M)] = groupings[std::size_t(m)][std::size_t(k)];
  const std::size_t cells = std::size_t(M) * std::size_t(kCols + pr.p);
  std::vector<double> table(cells + 16, -7.25);
  const std::int32_t dims[3] = {pr.N, pr.n, pr.p};
  const std::int32_t r = reml ? 1 : 0;
  const std::vector<double> data0 = pr.data, design0 = pr.design;
  fit(pr.data.data(), dims, pr.p > 0 ? pr.design.data() : nullptr, labels.data(), &M, G.data(), &r,
      table.data() + 8);
  for (int e = 0; e < 8; ++e) {
    EXPECT_EQ(table[std::size_t(e)], -7.25) << "canary before the table";
    EXPECT_EQ(table[cells + 8 + std::size_t(e)], -7.25) << "canary after the table";
  }
  EXPECT_EQ(0, std::memcmp(data0.data(), pr.data.data(), data0.size() * sizeof(double)));
  std::vector<Estimates> out(static_cast<std::size_t>(M));
  for (std::int32_t m = 0; m < M; ++m)
    for (std::int32_t c = 0; c < kCols + pr.p; ++c)
      out[std::size_t(m)].v.push_back(table[8 + std::size_t(m) + std::size_t(c) * std::size_t(M)]);
  return out;
}

Estimates call_fit(const Problem &pr, bool reml) {
  return call_fit(pr, {pr.labels}, {pr.G}, reml)[0];
}

using LD = long double;

// The dense criterion (dense.h) of one problem.
LD dense_loglik(const Problem &pr, LD s, LD A, LD B, bool reml, std::vector<LD> *beta = nullptr) {
  return fit_dense::loglik(pr.data.data(), pr.N, pr.n, pr.design.data(), pr.p, pr.labels.data(), 1,
                           pr.G, s, A, B, reml, beta);
}

// A simulated problem: rows with an intercept of 3, a common effect (variance B), one effect
// per (row, true group) (variance A), residual variance s; each cell missing with the given
// probability. The true groups (3 unless told, in columns 0..n-1 cyclically) are the labels.
struct Sim {
  std::int32_t N, n, p;
  double s, A, B, missing;
  std::uint64_t seed;
  double shift = 0.0;  // added to every cell
  std::int32_t groups = 3;
};

Problem simulate(const Sim &c) {
  Problem pr;
  pr.N = c.N, pr.n = c.n, pr.p = c.p;
  std::mt19937_64 rng(c.seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  pr.G = c.groups;
  for (std::int32_t k = 0; k < c.n; ++k) pr.labels.push_back(1 + k % c.groups);
  pr.design.assign(std::size_t(c.n) * std::size_t(c.p), 0.0);
  for (std::int32_t k = 0; k < c.n; ++k)
    for (std::int32_t col = 0; col < c.p; ++col)
      pr.design[std::size_t(k) + std::size_t(col) * std::size_t(c.n)] =
          col == 0 ? 1.0 : col == 1 ? 0.5 * k - 1.0 : double((k / 2) % 2);
  pr.data.assign(std::size_t(c.N) * std::size_t(c.n), 0.0);
  for (std::int32_t i = 0; i < c.N; ++i) {
    const double b = std::sqrt(c.B) * z(rng);
    std::vector<double> g(std::size_t(c.groups));
    for (double &x : g) x = std::sqrt(c.A) * z(rng);
    for (std::int32_t k = 0; k < c.n; ++k) {
      double mean = 0;
      for (std::int32_t col = 0; col < c.p; ++col)
        mean += pr.design[std::size_t(k) + std::size_t(col) * std::size_t(c.n)] * (3.0 - col);
      const double x = c.shift + mean + b + g[std::size_t(k % c.groups)] + std::sqrt(c.s) * z(rng);
      pr.data[std::size_t(i) + std::size_t(k) * std::size_t(c.N)] = u(rng) < c.missing ? kNaN : x;
    }
  }
  return pr;
}

// The returned estimates against the dense criterion: equal log-likelihood, the GLS beta, the
// derived columns, a local optimum under every admissible perturbation, standard errors from
// the finite-difference Hessian.
void check_optimum(const Problem &pr, const Estimates &e, bool reml, bool expect_a_free = true) {
  ASSERT_EQ(e[kConverged], 1.0);
  const double s = e[kRowvar], A = e[kGroupvar], B = e[kCommonvar];
  ASSERT_TRUE(s > 0 && A >= 0 && B >= 0) << s << " " << A << " " << B;
  std::vector<LD> beta;
  const LD ll = dense_loglik(pr, s, A, B, reml, &beta);
  EXPECT_NEAR(e[kLoglik], double(ll), 1e-10 * std::fabs(double(ll)));
  for (std::int32_t c = 0; c < pr.p; ++c)
    EXPECT_NEAR(e[kBeta + c], double(beta[std::size_t(c)]), 1e-9 * (1 + std::fabs(double(beta[std::size_t(c)]))));
  long nobs = 0;
  for (double x : pr.data) nobs += !std::isnan(x);
  EXPECT_EQ(e[kNobs], double(nobs));
  const double npar = pr.p + (expect_a_free ? 3 : 2);
  EXPECT_EQ(e[kNpar], npar);
  EXPECT_NEAR(e[kAic], -2 * e[kLoglik] + 2 * npar, 1e-9 * std::fabs(e[kAic]));
  EXPECT_NEAR(e[kBic], -2 * e[kLoglik] + npar * std::log(double(nobs)), 1e-9 * std::fabs(e[kBic]));
  EXPECT_GE(e[kIterations], 1.0);
  EXPECT_LE(e[kIterations], 200.0);
  // Neighbours: each component by +-0.1% (of s where it is 0), and two mixed directions.
  const double x0[3] = {s, A, B};
  const double dirs[][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1},
                            {1, -1, 1}, {-1, 1, 1}};
  for (const auto &d : dirs) {
    if (!expect_a_free && d[1] != 0) continue;
    double x[3];
    bool ok = true;
    for (int k = 0; k < 3; ++k) {
      x[k] = x0[k] + d[k] * 1e-3 * std::max(x0[k], s);
      ok = ok && x[k] >= 0;
    }
    if (!ok || !(x[0] > 0)) continue;
    const LD lx = dense_loglik(pr, x[0], x[1], x[2], reml);
    EXPECT_LE(double(lx), double(ll) + 1e-12 * std::fabs(double(ll)))
        << "a better point at s=" << x[0] << " A=" << x[1] << " B=" << x[2];
  }
  // Standard errors: inverse of the finite-difference Hessian of -loglik over the components
  // not at 0.
  std::vector<int> idx = {0};
  if (expect_a_free && A > 0) idx.push_back(1);
  if (B > 0) idx.push_back(2);
  const std::size_t q = idx.size();
  std::vector<LD> H(q * q);
  const auto f = [&](const LD *x) { return -dense_loglik(pr, x[0], x[1], x[2], reml); };
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < q; ++b) {
      const int i = idx[a], j = idx[b];
      const LD hi = 1e-4L * x0[i], hj = 1e-4L * x0[j];
      LD v[4];
      for (int t = 0; t < 4; ++t) {
        LD x[3] = {x0[0], x0[1], x0[2]};
        x[i] += (t & 1 ? -hi : hi);
        x[j] += (t & 2 ? -hj : hj);
        v[t] = f(x);
      }
      H[a + b * q] = (v[0] - v[1] - v[2] + v[3]) / (4 * hi * hj);
    }
  // Invert (Gauss-Jordan).
  std::vector<LD> I(q * q, 0);
  for (std::size_t a = 0; a < q; ++a) I[a + a * q] = 1;
  for (std::size_t c = 0; c < q; ++c) {
    const LD piv = H[c + c * q];
    for (std::size_t j = 0; j < q; ++j) H[c + j * q] /= piv, I[c + j * q] /= piv;
    for (std::size_t r = 0; r < q; ++r) {
      if (r == c) continue;
      const LD t = H[r + c * q];
      for (std::size_t j = 0; j < q; ++j) H[r + j * q] -= t * H[c + j * q], I[r + j * q] -= t * I[c + j * q];
    }
  }
  for (std::size_t a = 0; a < q; ++a) {
    const double want = double(std::sqrt(I[a + a * q]));
    EXPECT_NEAR(e[kSeRowvar + idx[a]], want, 1e-5 * want) << "se of component " << idx[a];
  }
  if (A == 0) {
    EXPECT_TRUE(std::isnan(e[kSeGroupvar]));
  }
  if (B == 0) {
    EXPECT_TRUE(std::isnan(e[kSeCommonvar]));
  }
}

struct OptimumCase {
  const char *name;
  Sim sim;
};

void PrintTo(const OptimumCase &c, std::ostream *os) { *os << c.name; }

class FitOptimum : public ::testing::TestWithParam<OptimumCase> {};

TEST_P(FitOptimum, MatchesDenseCriterionAtALocalOptimum) {
  const Problem pr = simulate(GetParam().sim);
  for (bool reml : {false, true}) {
    SCOPED_TRACE(reml ? "REML" : "ML");
    check_optimum(pr, call_fit(pr, reml), reml);
  }
}

const OptimumCase kOptimumCases[] = {
    {"p0", {40, 6, 0, 1.0, 0.7, 0.5, 0.0, 11}},
    {"p1", {60, 6, 1, 1.0, 0.7, 0.5, 0.0, 12}},
    {"p3", {60, 9, 3, 0.5, 1.5, 0.8, 0.0, 13}},
    {"p1_missing", {80, 7, 1, 1.0, 0.7, 0.5, 0.2, 14}},
    {"p3_missing", {80, 9, 3, 2.0, 0.4, 1.0, 0.3, 15}},
    {"p1_one_row_per_pattern", {12, 10, 1, 1.0, 0.7, 0.5, 0.4, 16}},
    {"p1_large_ratios", {50, 6, 1, 0.01, 30.0, 20.0, 0.1, 17}},
    {"p1_A_zero_truth", {60, 6, 1, 1.0, 0.0, 0.5, 0.0, 18}},
    {"p1_B_zero_truth", {60, 6, 1, 1.0, 0.7, 0.0, 0.1, 19}},
    {"p1_large_mean", {40, 6, 1, 1.0, 0.7, 0.5, 0.1, 20, 1e5}},
    {"p3_large_mean", {40, 6, 3, 0.3, 0.7, 0.5, 0.1, 22, -3e4}},
    // More than 64 parts, pooled over 70 complete rows and row by row with missing cells.
    {"p1_66_groups", {70, 68, 1, 1.0, 0.8, 0.5, 0.0, 23, 0.0, 66}},
    {"p1_66_groups_missing", {30, 68, 1, 1.0, 0.8, 0.5, 0.1, 24, 0.0, 66}},
};

INSTANTIATE_TEST_SUITE_P(Cases, FitOptimum, ::testing::ValuesIn(kOptimumCases),
                         [](const auto &info) { return std::string(info.param.name); });

// With A = 0 in truth and few rows, the estimate lands on the boundary for some seeds: there it
// must be exactly 0 with se NaN, and the criterion must decrease into A > 0 (checked by
// check_optimum's +A neighbour).
TEST(FitBoundary, GroupVarianceAtZeroIsAnOptimumOnTheBoundary) {
  int at_zero = 0;
  for (std::uint64_t seed = 100; seed < 120; ++seed) {
    const Problem pr = simulate({25, 6, 1, 1.0, 0.0, 0.5, 0.0, seed});
    for (bool reml : {false, true}) {
      const Estimates e = call_fit(pr, reml);
      SCOPED_TRACE("seed " + std::to_string(seed) + (reml ? " REML" : " ML"));
      check_optimum(pr, e, reml);
      at_zero += e[kGroupvar] == 0.0;
    }
  }
  EXPECT_GT(at_zero, 0) << "no fit on the boundary: the case no longer tests it";
}

// Several groupings in one call, with labels outside 1..G (ungrouped columns) and an empty
// group: each grouping's row is the one a call with it alone gives, to the bit; and a
// permutation of the rows changes nothing but rounding.
TEST(FitGroupings, EachGroupingAsAloneAndRowOrderIrrelevant) {
  Problem pr = simulate({50, 8, 1, 1.0, 0.6, 0.4, 0.15, 21});
  const std::vector<std::vector<std::int32_t>> groupings = {
      {1, 2, 3, 1, 2, 3, 1, 2}, {0, 1, 1, -3, 2, 2, 9, 4}, {1, 1, 1, 1, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0}};
  const std::vector<std::int32_t> G = {3, 4, 2, 2};
  for (bool reml : {false, true}) {
    const auto all = call_fit(pr, groupings, G, reml);
    for (std::size_t m = 0; m < groupings.size(); ++m) {
      const auto one = call_fit(pr, {groupings[m]}, {G[m]}, reml)[0];
      for (int c = 0; c < kCols + pr.p; ++c)
        EXPECT_TRUE(std::memcmp(&all[m].v[std::size_t(c)], &one.v[std::size_t(c)], sizeof(double)) == 0 ||
                    (std::isnan(all[m][c]) && std::isnan(one[c])))
            << "grouping " << m << " column " << c;
      Problem g = pr;
      g.labels = groupings[m];
      g.G = G[m];
      SCOPED_TRACE("grouping " + std::to_string(m));
      check_optimum(g, all[m], reml, m != 3);
    }
    Problem perm = pr;
    std::mt19937_64 rng(5);
    std::vector<std::int32_t> order(std::size_t(pr.N));
    for (std::int32_t i = 0; i < pr.N; ++i) order[std::size_t(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::int32_t i = 0; i < pr.N; ++i)
      for (std::int32_t k = 0; k < pr.n; ++k)
        perm.data[std::size_t(i) + std::size_t(k) * std::size_t(pr.N)] = pr.at(order[std::size_t(i)], k);
    const auto shuffled = call_fit(perm, groupings, G, reml);
    for (std::size_t m = 0; m < groupings.size(); ++m)
      for (int c : {kLoglik, kRowvar, kGroupvar, kCommonvar, kBeta})
        EXPECT_NEAR(shuffled[m][c], all[m][c], 1e-8 * (1 + std::fabs(all[m][c])))
            << "grouping " << m << " column " << c;
  }
}

// The oats split-plot field trial (Yates; R's nlme::Oats): 6 blocks (rows) x 12 plots, the plots
// of a block in 3 varieties (the groups) x 4 nitrogen levels; fixed effects intercept, variety
// and nitrogen. lme4 1.1.31 (lmer(yield ~ Variety + nitro + (1|Block) + (1|Block:Variety))) gives
// the values below; fit's maximum may not be worse, and its estimates agree to the precision at
// which lme4 stops.
TEST(FitOats, AgreesWithLme4) {
  Problem pr;
  pr.N = 6, pr.n = 12, pr.p = 4, pr.G = 3;
  const double yield[6][12] = {{117, 114, 161, 141, 105, 140, 118, 156, 111, 130, 157, 174},
                               {70, 108, 126, 149, 96, 124, 121, 144, 61, 91, 97, 100},
                               {60, 102, 89, 96, 89, 129, 132, 124, 68, 64, 112, 86},
                               {64, 103, 132, 133, 70, 89, 104, 117, 74, 89, 81, 122},
                               {80, 82, 94, 126, 63, 70, 109, 99, 62, 90, 100, 116},
                               {89, 82, 86, 104, 97, 99, 119, 121, 53, 74, 118, 113}};
  for (int k = 0; k < 12; ++k)
    for (int i = 0; i < 6; ++i) pr.data.push_back(yield[i][k]);
  pr.design.assign(48, 0.0);
  for (int k = 0; k < 12; ++k) {
    pr.labels.push_back(1 + k / 4);
    pr.design[std::size_t(k)] = 1.0;
    pr.design[std::size_t(12 + k)] = k / 4 == 1;
    pr.design[std::size_t(24 + k)] = k / 4 == 2;
    pr.design[std::size_t(36 + k)] = 0.2 * (k % 4);
  }
  struct Want { bool reml; double loglik, s, A, B; };
  const Want wants[] = {{false, -300.553865612639, 162.492713877, 84.654116825, 178.729050864},
                        {true, -289.445893478572, 165.558359916, 108.943712591, 214.476739205}};
  for (const Want &w : wants) {
    SCOPED_TRACE(w.reml ? "REML" : "ML");
    const Estimates e = call_fit(pr, w.reml);
    EXPECT_GE(e[kLoglik], w.loglik - 1e-8);
    EXPECT_LE(e[kLoglik], w.loglik + 1e-6);
    EXPECT_NEAR(e[kRowvar], w.s, 1e-4 * w.s);
    EXPECT_NEAR(e[kGroupvar], w.A, 1e-4 * w.A);
    EXPECT_NEAR(e[kCommonvar], w.B, 1e-4 * w.B);
    const double beta[4] = {82.4, 5.29166666667, -6.875, 73.66666666667};  // balanced: OLS
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(e[kBeta + c], beta[c], 1e-9 * std::fabs(beta[c]));
    check_optimum(pr, e, w.reml);
  }
}

// Data of any magnitude and sign: the fit of c x is the fit of x with variances times c^2, beta
// times c and loglik less dof log|c| (dof = nobs, or nobs - p under REML), where c^2 and 1/c^2
// are far beyond the range of a double's squares.
TEST(FitScale, DataOfAnyMagnitude) {
  const Problem pr = simulate({40, 6, 1, 1.0, 0.7, 0.5, 0.1, 51});
  long nobs = 0;
  for (double x : pr.data) nobs += !std::isnan(x);
  for (bool reml : {false, true}) {
    const Estimates e0 = call_fit(pr, reml);
    for (double c : {1e-150, 3e-9, 7e8, 1e150, -3e4}) {
      SCOPED_TRACE(std::string(reml ? "REML" : "ML") + " factor " + std::to_string(c));
      Problem scaled = pr;
      for (double &x : scaled.data) x *= c;
      const Estimates e = call_fit(scaled, reml);
      ASSERT_EQ(e[kConverged], 1.0);
      const double dof = double(reml ? nobs - pr.p : nobs);
      const double lk = std::log(std::fabs(c));
      EXPECT_NEAR(e[kLoglik], e0[kLoglik] - dof * lk, 1e-12 * dof * (1 + std::fabs(lk)));
      for (int col : {kRowvar, kGroupvar, kCommonvar, kSeRowvar, kSeGroupvar, kSeCommonvar}) {
        if (std::isnan(e0[col])) {
          EXPECT_TRUE(std::isnan(e[col])) << "column " << col;  // a component at 0
        } else {
          EXPECT_NEAR(e[col] / (c * c), e0[col], 1e-10 * e0[col]) << "column " << col;
        }
      }
      EXPECT_NEAR(e[kBeta] / c, e0[kBeta], 1e-12 * std::fabs(e0[kBeta]));
    }
  }
}

// Data far from 0: with an intercept in the design's column space, the fit of x + c is the fit
// of x, beta shifted by c, for c up to 1e15 times the data's spread and beyond (the cells are
// multiples of 1/4 of spread about 1.5, so that x + c holds them exactly up to |c| = 2^50).
// Three designs: an intercept (12 x 6, labels 1 1 2 2 3 3), the same with missing cells, and
// two columns whose difference is the intercept (so c moves both coefficients).
TEST(FitShift, DataFarFromZeroGiveTheFitOfTheirDeviations) {
  struct Design { const char *name; double missing; bool two_columns; };
  const Design designs[] = {{"intercept", 0.0, false}, {"intercept_missing", 0.1, false},
                            {"difference_of_two_columns", 0.0, true}};
  for (const Design &d : designs) {
    Problem pr = simulate({12, 6, d.two_columns ? 2 : 1, 1.0, 0.7, 0.5, d.missing, 61});
    pr.labels = {1, 1, 2, 2, 3, 3};
    if (d.two_columns)
      for (std::int32_t k = 0; k < 6; ++k) pr.design[std::size_t(k)] = 1.0 + 0.375 * k, pr.design[std::size_t(6 + k)] = 0.375 * k;
    double mean = 0, ss = 0, cnt = 0;
    for (std::int32_t k = 0; k < pr.n; ++k) {
      const auto col = pr.data.begin() + std::ptrdiff_t(k) * pr.N;
      const double m = std::accumulate(col, col + pr.N, 0.0, [](double a, double x) { return std::isnan(x) ? a : a + x; }) / pr.N;
      std::transform(col, col + pr.N, col, [&](double x) { return std::round(4 * (x - m)) / 4; });
    }
    for (double x : pr.data)
      if (!std::isnan(x)) mean += x, ++cnt;
    mean /= cnt;
    for (double x : pr.data)
      if (!std::isnan(x)) ss += (x - mean) * (x - mean);
    const double sd = std::sqrt(ss / (cnt - 1));
    for (bool reml : {false, true}) {
      const Estimates e0 = call_fit(pr, reml);
      ASSERT_EQ(e0[kConverged], 1.0);
      for (double c : {1e6, -1e10, 1e13, 1e15, 1e15 * sd, -1e15 * sd, 0x1p50}) {
        SCOPED_TRACE(std::string(d.name) + (reml ? " REML" : " ML") + " shift " + std::to_string(c));
        Problem shifted = pr;
        for (double &x : shifted.data) {
          const double y = x + c;
          ASSERT_TRUE(std::isnan(x) || y - c == x) << "the fixture does not hold x + c exactly";
          x = y;
        }
        const Estimates e = call_fit(shifted, reml);
        ASSERT_EQ(e[kConverged], 1.0);
        for (int col : {kLoglik, kRowvar, kGroupvar, kCommonvar, kSeRowvar, kSeGroupvar, kSeCommonvar}) {
          if (std::isnan(e0[col])) {
            EXPECT_TRUE(std::isnan(e[col])) << "column " << col;  // a component at 0
          } else {
            EXPECT_NEAR(e[col], e0[col], 1e-9 * std::fabs(e0[col])) << "column " << col;
          }
        }
        // beta: the intercept's coefficient (the first column's, which the difference of the
        // two moves by c as well) gains c, the second column's loses it; each to 1e-9 of the
        // spread beyond the rounding of beta + c.
        for (std::int32_t col = 0; col < pr.p; ++col) {
          const double want = e0[kBeta + col] + (col == 0 ? c : -c);
          EXPECT_NEAR(e[kBeta + col], want, 1e-9 * sd + 4e-16 * std::fabs(c)) << "beta " << col;
        }
      }
    }
  }
}

// Calls on many threads at once, shared inputs and separate tables (as the hosts split the
// groupings): every table has the bits of a call on one thread.
TEST(FitThreads, ConcurrentCallsGiveTheBitsOfOne) {
  const Problem pr = simulate({60, 8, 2, 1.0, 0.6, 0.4, 0.2, 41});
  const std::vector<std::vector<std::int32_t>> groupings = {
      {1, 2, 3, 1, 2, 3, 1, 2}, {1, 1, 2, 2, 3, 3, 4, 4}, {0, 1, 1, 0, 2, 2, 0, 0}};
  const std::vector<std::int32_t> G = {3, 4, 2};
  for (bool reml : {false, true}) {
    const auto want = call_fit(pr, groupings, G, reml);
    std::vector<std::vector<Estimates>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
      threads.emplace_back([&, t] {
        for (int rep = 0; rep < 5; ++rep) got[t] = call_fit(pr, groupings, G, reml);
      });
    for (auto &th : threads) th.join();
    for (std::size_t t = 0; t < got.size(); ++t)
      for (std::size_t m = 0; m < groupings.size(); ++m)
        for (int c = 0; c < kCols + pr.p; ++c)
          EXPECT_TRUE(std::memcmp(&got[t][m].v[std::size_t(c)], &want[m].v[std::size_t(c)], sizeof(double)) == 0 ||
                      (std::isnan(got[t][m][c]) && std::isnan(want[m][c])))
              << "thread " << t << " grouping " << m << " column " << c;
  }
}

// Degenerate data: the documented outcome of each.
enum class Outcome {
  kFit,          // converged, finite, a local optimum of the model fitted
  kNaN,          // estimates NaN, converged 0
};

struct DegenerateCase {
  const char *name;
  std::function<Problem()> make;
  Outcome outcome;
  double npar;       // expected npar (p + 1 + fitted ratios)
  bool a_zero, b_zero;  // A (B) reported 0 with se NaN
};

Problem base(std::uint64_t seed = 31) { return simulate({40, 6, 1, 1.0, 0.7, 0.5, 0.0, seed}); }

const DegenerateCase kDegenerate[] = {
    {"constant_column", [] { Problem p = base(); for (int i = 0; i < p.N; ++i) p.data[std::size_t(i + 2 * p.N)] = 5.0; return p; },
     Outcome::kFit, 4, false, false},
    {"all_rows_equal", [] { Problem p = base(); for (int i = 1; i < p.N; ++i) for (int k = 0; k < p.n; ++k) p.data[std::size_t(i + k * p.N)] = p.at(0, k); return p; },
     Outcome::kFit, 4, false, false},
    {"one_column", [] { Problem p = base(); p.n = 1; p.data.resize(std::size_t(p.N)); p.design.resize(1); p.labels = {1}; return p; },
     Outcome::kFit, 2, true, true},
    {"one_column_ungrouped", [] { Problem p = base(); p.n = 1; p.data.resize(std::size_t(p.N)); p.design.resize(1); p.labels = {0}; return p; },
     Outcome::kFit, 2, true, true},
    {"a_group_of_one_column", [] { Problem p = base(); p.labels = {1, 2, 2, 3, 3, 3}; return p; },
     Outcome::kFit, 4, false, false},
    {"every_group_one_column", [] { Problem p = base(); p.labels = {1, 2, 3, 4, 5, 6}; p.G = 6; return p; },
     Outcome::kFit, 3, true, false},
    {"one_group_of_every_column", [] { Problem p = base(); p.labels = {1, 1, 1, 1, 1, 1}; return p; },
     Outcome::kFit, 3, true, false},
    {"no_group", [] { Problem p = base(); p.labels = {0, 7, -1, 0, 4, 0}; return p; },
     Outcome::kFit, 3, true, false},
    {"rows_with_every_cell_missing", [] { Problem p = base(); for (int k = 0; k < p.n; ++k) p.data[std::size_t(3 + k * p.N)] = p.data[std::size_t(17 + k * p.N)] = kNaN; return p; },
     Outcome::kFit, 4, false, false},
    {"one_cell_per_row", [] { Problem p = base(); for (int i = 0; i < p.N; ++i) for (int k = 0; k < p.n; ++k) if (k != i % p.n) p.data[std::size_t(i + k * p.N)] = kNaN; return p; },
     Outcome::kFit, 2, true, true},
    {"perfectly_separated_groups", [] { Problem p = base(); for (int i = 0; i < p.N; ++i) for (int k = 3; k < p.n; ++k) p.data[std::size_t(i + k * p.N)] = p.at(i, k - 3); return p; },
     Outcome::kNaN, 4, false, false},
    {"constant_data", [] { Problem p = base(); std::fill(p.data.begin(), p.data.end(), 2.5); return p; },
     Outcome::kNaN, 4, false, false},
    {"constant_data_nearly_collinear_design", [] {
       Problem p = simulate({30, 6, 2, 1, 0.7, 0.5, 0.0, 5});
       std::fill(p.data.begin(), p.data.end(), -1.0);
       for (int k = 0; k < 6; ++k) p.design[std::size_t(6 + k)] = -3.75 + 0.0625 * (k % 2);
       return p; },
     Outcome::kNaN, 5, false, false},
    // The fixed effects fit every cell up to its rounding (x = 1/3 + 0.1 k, near 0 and near
    // 1e9): residuals of one rounding are no data.
    {"exact_fit_up_to_rounding", [] {
       Problem p = simulate({30, 6, 2, 1, 0.7, 0.5, 0.0, 6});
       for (int k = 0; k < 6; ++k) for (int i = 0; i < p.N; ++i) p.data[std::size_t(i + k * p.N)] = 1.0 / 3.0 + 0.1 * k;
       for (int k = 0; k < 6; ++k) p.design[std::size_t(6 + k)] = k;
       return p; },
     Outcome::kNaN, 5, false, false},
    {"exact_fit_up_to_rounding_far_from_zero", [] {
       Problem p = simulate({30, 6, 2, 1, 0.7, 0.5, 0.0, 6});
       for (int k = 0; k < 6; ++k) for (int i = 0; i < p.N; ++i) p.data[std::size_t(i + k * p.N)] = 1e9 / 3.0 + 0.1 * k;
       for (int k = 0; k < 6; ++k) p.design[std::size_t(6 + k)] = k;
       return p; },
     Outcome::kNaN, 5, false, false},
    {"nobs_at_most_p", [] { Problem p = simulate({1, 3, 3, 1, 0.7, 0.5, 0.0, 3}); return p; },
     Outcome::kNaN, 5, false, false},
    {"design_rank_below_p", [] { Problem p = simulate({30, 6, 2, 1, 0.7, 0.5, 0.0, 4}); for (int k = 0; k < 6; ++k) p.design[std::size_t(k + 6)] = 2.0; return p; },
     Outcome::kNaN, 5, false, false},
    {"every_cell_missing", [] { Problem p = base(); std::fill(p.data.begin(), p.data.end(), kNaN); return p; },
     Outcome::kNaN, 2, false, false},
};

void PrintTo(const DegenerateCase &c, std::ostream *os) { *os << c.name; }

class FitDegenerate : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(FitDegenerate, DocumentedOutcome) {
  const DegenerateCase &c = GetParam();
  const Problem pr = c.make();
  for (bool reml : {false, true}) {
    SCOPED_TRACE(reml ? "REML" : "ML");
    const Estimates e = call_fit(pr, reml);
    EXPECT_EQ(e[kNpar], c.npar);
    if (c.outcome == Outcome::kNaN) {
      EXPECT_EQ(e[kConverged], 0.0);
      for (int col : {kLoglik, kRowvar, kGroupvar, kCommonvar, kSeRowvar, kAic, kBic})
        EXPECT_TRUE(std::isnan(e[col])) << "column " << col << " = " << e[col];
      EXPECT_LE(e[kIterations], 200.0);
      continue;
    }
    EXPECT_EQ(e[kConverged], 1.0);
    EXPECT_TRUE(std::isfinite(e[kLoglik]));
    if (c.a_zero) {
      EXPECT_EQ(e[kGroupvar], 0.0);
      EXPECT_TRUE(std::isnan(e[kSeGroupvar]));
    }
    if (c.b_zero) {
      EXPECT_EQ(e[kCommonvar], 0.0);
      EXPECT_TRUE(std::isnan(e[kSeCommonvar]));
    }
    // The reported point is the dense criterion's value there, and no neighbour in the
    // components that were fitted is better.
    const LD ll = dense_loglik(pr, e[kRowvar], e[kGroupvar], e[kCommonvar], reml);
    EXPECT_NEAR(e[kLoglik], double(ll), 1e-10 * std::fabs(double(ll)));
    for (int k = 0; k < 3; ++k)
      for (double sign : {1.0, -1.0}) {
        if ((k == 1 && c.a_zero) || (k == 2 && c.b_zero)) continue;
        double x[3] = {e[kRowvar], e[kGroupvar], e[kCommonvar]};
        x[k] += sign * 1e-3 * std::max(x[k], x[0]);
        if (x[k] < 0) continue;
        EXPECT_LE(double(dense_loglik(pr, x[0], x[1], x[2], reml)), double(ll) + 1e-12 * std::fabs(double(ll)))
            << "component " << k << " sign " << sign;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FitDegenerate, ::testing::ValuesIn(kDegenerate),
                         [](const auto &info) { return std::string(info.param.name); });

// Sizes outside the interface: N <= 0 or n = 0 (with M > 0) is a table of missing cells: NaN
// estimates, npar p + 1, converged 0, nobs 0;
// M <= 0 and p < 0 write nothing; n < 0 writes NaN everywhere.
TEST(FitSizes, OutsideTheInterface) {
  const double data[4] = {1, 2, 3, 4};
  const double design[2] = {1, 1};
  const std::int32_t labels[4] = {1, 1, 1, 1}, G[2] = {1, 1}, reml = 0;
  struct Case { std::int32_t N, n, p, M; const char *outcome; };
  const Case cases[] = {{0, 2, 1, 2, "no_rows"}, {-3, 2, 1, 2, "no_rows"}, {2, 2, 1, 0, "nothing"},
                        {2, 2, 1, -1, "nothing"}, {2, 2, -1, 2, "nothing"}, {2, -1, 1, 2, "all_nan"},
                        {2, 0, 1, 2, "no_rows"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.N) + " " + std::to_string(c.n) + " " + std::to_string(c.p) + " " + std::to_string(c.M));
    double out[2 * 16];
    std::fill(out, out + 32, -7.25);
    const std::int32_t dims[3] = {c.N, c.n, c.p};
    fit(data, dims, design, labels, &c.M, G, &reml, out);
    const std::string o = c.outcome;
    const int cells = o == "nothing" ? 0 : 2 * (kCols + c.p);
    for (int e = cells; e < 32; ++e) EXPECT_EQ(out[e], -7.25) << "element " << e;
    for (int e = 0; e < cells; ++e) {
      const int col = e / 2;
      if (o == "no_rows" && (col == kConverged || col == kNobs || col == kIterations)) {
        EXPECT_EQ(out[e], 0.0) << "element " << e;
      } else if (o == "no_rows" && col == kNpar) {
        EXPECT_EQ(out[e], 1.0 + c.p) << "element " << e;
      } else {
        EXPECT_TRUE(std::isnan(out[e])) << "element " << e;
      }
    }
  }
}

// Scratch that cannot be had: every element NaN, the process goes on. The call runs in a
// child whose address space is capped just above what its arguments use (a long table of two
// columns, whose scratch is several times the data).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KORVAL_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVAL_UNDER_SANITIZER 1
#endif

TEST(FitExhaustion, ScratchThatCannotBeHadGivesNaN) {
#if defined(KORVAL_UNDER_SANITIZER)
  GTEST_SKIP() << "address-space limits do not mix with sanitizers";
#else
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::int32_t N = 1 << 22, n = 2;
    std::vector<double> data(std::size_t(N) * n, 0.5), design(2, 1.0);
    for (std::size_t e = 0; e < data.size(); e += 3) data[e] = 1.5;
    const std::int32_t dims[3] = {N, n, 1}, labels[2] = {1, 2}, M = 1, G = 2, reml = 0;
    double out[KORVAL_FIT_COLUMNS + 3];
    std::fill(out, out + KORVAL_FIT_COLUMNS + 3, -7.25);
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    if (!(statm >> pages)) _exit(11);
    const rlim_t used = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t{48} << 20);
    rlimit rl{used, used};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(11);
    fit(data.data(), dims, design.data(), labels, &M, &G, &reml, out + 1);
    if (out[0] != -7.25 || out[KORVAL_FIT_COLUMNS + 2] != -7.25) _exit(12);
    for (int c = 0; c < KORVAL_FIT_COLUMNS + 1; ++c)
      if (!std::isnan(out[1 + c])) _exit(10);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: a number in the table, 11: no limit, 12: canary";
#endif
}

// The sufficient statistics: a set's layout, fit as their composition, blocks added in any
// tree, and counts past int32.
using Set = std::vector<double>;

Set stats_of(const Problem &pr, std::int32_t i0, std::int32_t i1, const double *origin = nullptr) {
  const std::int32_t rows = i1 - i0, dims[2] = {rows, pr.n};
  std::vector<double> block(std::size_t(rows) * std::size_t(pr.n));
  for (std::int32_t k = 0; k < pr.n; ++k)
    for (std::int32_t i = i0; i < i1; ++i) block[std::size_t(i - i0) + std::size_t(k) * std::size_t(rows)] = pr.at(i, k);
  double length = 0;
  fit_stats_length(block.data(), dims, &length);
  Set set(std::size_t(length) + 8, -7.25);
  fit_stats(block.data(), dims, origin, set.data());
  for (std::size_t e = std::size_t(length); e < set.size(); ++e) EXPECT_EQ(set[e], -7.25) << "past the set";
  set.resize(std::size_t(length));
  return set;
}

Set add(const Set &a, const Set &b) {
  double length = 0;
  fit_stats_add_length(a.data(), b.data(), &length);
  Set sum(static_cast<std::size_t>(length));
  fit_stats_add(a.data(), b.data(), sum.data());
  return sum;
}

std::vector<Estimates> fit_of(const Set &set, const Problem &pr,
                              const std::vector<std::vector<std::int32_t>> &groupings,
                              const std::vector<std::int32_t> &G, bool reml) {
  const std::int32_t M = std::int32_t(groupings.size());
  std::vector<std::int32_t> labels(std::size_t(M) * std::size_t(pr.n));
  for (std::int32_t m = 0; m < M; ++m)
    for (std::int32_t k = 0; k < pr.n; ++k)
      labels[std::size_t(m) + std::size_t(k) * std::size_t(M)] = groupings[std::size_t(m)][std::size_t(k)];
  std::vector<double> table(std::size_t(M) * std::size_t(kCols + pr.p));
  const std::int32_t dims[2] = {pr.n, pr.p}, r = reml ? 1 : 0;
  fit_stats_fit(set.data(), dims, pr.p > 0 ? pr.design.data() : nullptr, labels.data(), &M, G.data(), &r,
                table.data());
  std::vector<Estimates> out(static_cast<std::size_t>(M));
  for (std::int32_t m = 0; m < M; ++m)
    for (std::int32_t c = 0; c < kCols + pr.p; ++c)
      out[std::size_t(m)].v.push_back(table[std::size_t(m) + std::size_t(c) * std::size_t(M)]);
  return out;
}

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y)); }

// A set laid out as korval.h documents it, worked by hand: two patterns, a row with no
// observed cell, records in ascending order of their pattern, sums about the given origin.
TEST(FitStats, LayoutAsDocumented) {
  Problem pr;
  pr.N = 4, pr.n = 3;
  const double rows[4][3] = {{1, 2, kNaN}, {kNaN, kNaN, kNaN}, {kNaN, 4, 7}, {3, 5, kNaN}};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 4; ++i) pr.data.push_back(rows[i][k]);
  const double origin[3] = {1, 0, 0.5};
  const Set set = stats_of(pr, 0, 4, origin);
  const std::vector<double> want = {
      KORVAL_STATS_TAG, 39, 3, 4, 6, 2, 0, 0, 1, 0, 0.5,
      14, 2, 2, 3, 2, 0, 7, 0, 4, 0, 10, 0, 29, 0,           // columns 0, 1: rows 0 and 3
      14, 1, 2, 6, 4, 0, 6.5, 0, 16, 0, 26, 0, 42.25, 0};    // columns 1, 2: row 2
  ASSERT_EQ(set.size(), want.size());
  for (std::size_t e = 0; e < want.size(); ++e) EXPECT_EQ(set[e], want[e]) << "element " << e;
  // The column means as origin when none is given: {2, 11/3, 7}.
  const Set own = stats_of(pr, 0, 4);
  EXPECT_EQ(own[8], 2.0);
  EXPECT_EQ(own[9], 11.0 / 3.0);
  EXPECT_EQ(own[10], 7.0);
  // Not a set, or sets of different widths: no length, nothing fitted.
  Set other = stats_of(simulate({5, 4, 1, 1.0, 0.5, 0.5, 0.0, 3}), 0, 5);
  double length = -1;
  fit_stats_add_length(set.data(), other.data(), &length);
  EXPECT_EQ(length, 0.0);
  Set junk = set;
  junk[0] = 1.0;
  fit_stats_add_length(junk.data(), set.data(), &length);
  EXPECT_EQ(length, 0.0);
  pr.labels = {1, 1, 2};
  pr.G = 2;
  const auto none = fit_of(junk, pr, {pr.labels}, {2}, false);
  for (double v : none[0].v) EXPECT_TRUE(std::isnan(v));
}

const Sim kStatsSims[] = {
    {200, 8, 1, 1.0, 0.6, 0.4, 0.15, 61},
    {130, 6, 2, 1.0, 0.8, 0.3, 0.0, 62},
    {300, 12, 3, 1.0, 0.5, 0.9, 0.3, 63},
    {150, 5, 1, 1.0, 0.5, 0.5, 0.1, 64, 1e12},  // far from 0: block origins differ by far more than the spread
    {90, 7, 0, 1.0, 0.7, 0.2, 0.2, 65},
};

// fit is fit_stats_fit of the set of all its rows, to the bit.
TEST(FitStats, FitIsTheFitOfItsSet) {
  for (const Sim &c : kStatsSims) {
    const Problem pr = simulate(c);
    const std::vector<std::vector<std::int32_t>> groupings = {pr.labels, {1, 1, 2, 2, 3, 3, 1, 2, 3, 1, 2, 3}};
    std::vector<std::vector<std::int32_t>> g;
    for (const auto &l : groupings) g.emplace_back(l.begin(), l.begin() + pr.n);
    for (bool reml : {false, true}) {
      const auto want = call_fit(pr, g, {pr.G, 3}, reml);
      const auto got = fit_of(stats_of(pr, 0, pr.N), pr, g, {pr.G, 3}, reml);
      for (std::size_t m = 0; m < g.size(); ++m)
        for (int col = 0; col < kCols + pr.p; ++col)
          EXPECT_TRUE(same_bits(got[m][col], want[m][col])) << "seed " << c.seed << " grouping " << m << " column " << col;
    }
  }
}

// Blocks of any size, each about its own column means, added in a chain, in a tree and in
// place: the fit of all rows to rounding (the log-likelihood within 1e-12 relative); adding is
// commutative to the bit and the same sets give the same bits.
TEST(FitStats, BlocksAddedInAnyTreeGiveTheFitOfAllRows) {
  const std::int32_t block_sizes[] = {1, 7, 64, 65, 100000};
  for (const Sim &c : kStatsSims) {
    const Problem pr = simulate(c);
    for (std::int32_t size : block_sizes) {
      SCOPED_TRACE("seed " + std::to_string(c.seed) + " blocks of " + std::to_string(size));
      std::vector<Set> blocks;
      for (std::int32_t i0 = 0; i0 < pr.N; i0 += size) blocks.push_back(stats_of(pr, i0, std::min(pr.N, i0 + size)));
      Set chain = blocks[0];
      for (std::size_t b = 1; b < blocks.size(); ++b) {
        const Set ab = add(chain, blocks[b]), ba = add(blocks[b], chain);
        ASSERT_EQ(ab.size(), ba.size());
        for (std::size_t e = 0; e < ab.size(); ++e) ASSERT_TRUE(same_bits(ab[e], ba[e])) << "element " << e;
        // In place: the sum written over its first term.
        double length = 0;
        fit_stats_add_length(chain.data(), blocks[b].data(), &length);
        chain.resize(std::max(chain.size(), std::size_t(length)));
        fit_stats_add(chain.data(), blocks[b].data(), chain.data());
        chain.resize(std::size_t(length));
        ASSERT_EQ(chain.size(), ab.size());
        for (std::size_t e = 0; e < ab.size(); ++e) ASSERT_TRUE(same_bits(chain[e], ab[e])) << "in place, element " << e;
      }
      std::vector<Set> level = blocks;
      while (level.size() > 1) {
        std::vector<Set> next;
        for (std::size_t b = 0; b + 1 < level.size(); b += 2) next.push_back(add(level[b], level[b + 1]));
        if (level.size() % 2) next.push_back(level.back());
        level = next;
      }
      EXPECT_EQ(chain[3], double(pr.N));
      for (bool reml : {false, true}) {
        const auto want = call_fit(pr, {pr.labels}, {pr.G}, reml)[0];
        ASSERT_EQ(want[kConverged], 1.0);
        for (const Set *set : {&chain, &level[0]}) {
          const auto got = fit_of(*set, pr, {pr.labels}, {pr.G}, reml)[0];
          EXPECT_EQ(got[kConverged], 1.0);
          EXPECT_NEAR(got[kLoglik], want[kLoglik], 1e-12 * std::fabs(want[kLoglik]));
          for (int col : {kRowvar, kGroupvar, kCommonvar})
            EXPECT_NEAR(got[col], want[col], 1e-9 * want[kRowvar]) << "column " << col;
          for (int col = kBeta; col < kBeta + pr.p; ++col)
            EXPECT_NEAR(got[col], want[col], 1e-9 * (std::fabs(want[col]) + std::sqrt(want[kRowvar]))) << "column " << col;
          EXPECT_EQ(got[kNobs], want[kNobs]);
        }
      }
      const Set again = add(level[0], blocks[0]), again2 = add(level[0], blocks[0]);
      for (std::size_t e = 0; e < again.size(); ++e) ASSERT_TRUE(same_bits(again[e], again2[e]));
    }
  }
}

// The runs of rows are summed in the vector width of the processor: every target gives the
// bits of the baseline.
TEST(FitStats, EveryTargetGivesTheBitsOfTheBaseline) {
  const Problem pr = simulate({333, 13, 1, 1.0, 0.6, 0.4, 0.2, 66});
  korval::Scratch want_set;
  const double *want = korval::stats_detail::form_set(pr.data.data(), pr.N, pr.n, nullptr, nullptr, &want_set, 0);
  ASSERT_NE(want, nullptr);
  for (int t = 1; t < korval::kTargetCount; ++t) {
    if (!korval::target_supported(static_cast<korval::Target>(t))) continue;
    korval::Scratch got_set;
    const double *got = korval::stats_detail::form_set(pr.data.data(), pr.N, pr.n, nullptr, nullptr, &got_set, t);
    ASSERT_NE(got, nullptr);
    for (std::size_t e = 0; e < std::size_t(want[1]); ++e)
      ASSERT_TRUE(same_bits(got[e], want[e])) << korval::target_name(static_cast<korval::Target>(t)) << " element " << e;
  }
}

// A set doubled 33 times holds 2^33 copies of each row (rows and cells past 2^31): the ML
// estimates of the one table, its log-likelihood 2^33 times.
TEST(FitStats, CountsPastInt32) {
  const Problem pr = simulate(kStatsSims[0]);
  Set set = stats_of(pr, 0, pr.N);
  const auto one = fit_of(set, pr, {pr.labels}, {pr.G}, false)[0];
  for (int d = 0; d < 33; ++d) set = add(set, set);
  const double copies = std::ldexp(1.0, 33);
  EXPECT_EQ(set[3], copies * pr.N);
  const auto many = fit_of(set, pr, {pr.labels}, {pr.G}, false)[0];
  EXPECT_EQ(many[kConverged], 1.0);
  EXPECT_EQ(many[kNobs], copies * one[kNobs]);
  EXPECT_NEAR(many[kLoglik], copies * one[kLoglik], 1e-10 * std::fabs(copies * one[kLoglik]));
  for (int col : {kRowvar, kGroupvar, kCommonvar, kBeta})
    EXPECT_NEAR(many[col], one[col], 1e-9 * std::fabs(one[col])) << "column " << col;
  // Its standard errors shrink as the square root of the rows.
  EXPECT_NEAR(many[kSeRowvar] * std::sqrt(copies), one[kSeRowvar], 1e-6 * one[kSeRowvar]);
}

}  // namespace

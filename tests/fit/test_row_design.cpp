// fit_design and the design statistics: with every row given the same design they are fit;
// with a covariate that varies by row they are the optimum of a dense per-row likelihood (each
// row's covariance and design built as matrices, GLS in long double); blocks of rows added in
// any tree give the fit of all rows; data far from 0 give the fit of their deviations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "korval.h"

namespace {

// Simulated rows reach the library by two routes: call_design hands over the raw cells and their
// designs, while set_of condenses rows into a statistics set that add can merge and call_set then
// fits. Both routes return one Table per grouping, which expect_same_fit compares with another
// route's result. The function dense is the outside reference, since it evaluates the likelihood
// from the raw cells without calling the library. Arrays are column-major throughout with the
// first index running fastest, and a NaN in the data means the cell was not observed.
constexpr int kCols = KORVAL_FIT_COLUMNS;
// Positions in a fitted row, which must match the order in which the library writes its columns.
// kBeta comes to 13, so coefficient j is at 13 + j and a row has kCols + p entries.
enum : int {
  kLoglik = 0, kRowvar, kGroupvar, kCommonvar, kSeRowvar, kSeGroupvar, kSeCommonvar, kNpar,
  kAic, kBic, kConverged, kIterations, kNobs, kBeta
};
const double kNaN = std::numeric_limits<double>::quiet_NaN();
using LD = long double;
using Table = std::vector<double>;  // M x (kCols + p)

// Rows of n cells, a design per row (N x n x p), one grouping's labels.
struct Rows {
  // p may be 0, in which case the design is empty and the model has no fixed effects.
  std::int32_t N = 0, n = 0, p = 0;
  std::vector<double> data, design;
  // One label per cell, counted from 1 and shared by all rows.
  std::vector<std::int32_t> labels;
  std::int32_t G = 3;
  // The row index runs fastest, then the cell, then the design column. With N = 150 and n = 6, row
  // 2, cell 1, column 1 is element 2 + 150 + 900 = 1052.
  double &x(std::int32_t r, std::int32_t k, std::int32_t c) {
    return design[std::size_t(r) + std::size_t(k) * N + std::size_t(c) * N * n];
  }
  double y(std::int32_t r, std::int32_t k) const { return data[std::size_t(r) + std::size_t(k) * N]; }
};

struct Sim {
  std::int32_t N, n, p;
  // s, A and B are variances, not standard deviations: s of the noise in each cell, A of an effect
  // shared by a row's cells with the same label, B of an effect shared by the whole row. missing
  // is the probability that a cell is dropped.
  double s, A, B, missing;
  std::uint64_t seed;
  bool per_row;        // column 1 of the design a covariate per row (age), else per cell
  double shift = 0.0;  // added to every cell of the data
};

// Column 0 an intercept, column 1 a row's age (about 40, spread 10) or a cell's position,
// column 2 a cell-level covariate; beta = (3, 0.2, -1, ...); groups 1 + k % 3.
Rows simulate(const Sim &c) {
  Rows r;
  r.N = c.N, r.n = c.n, r.p = c.p;
  // One generator feeds every draw in a fixed order, so adding, removing or moving a draw changes
  // all the values after it and with them the table that a seed stands for.
  std::mt19937_64 rng(c.seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::int32_t k = 0; k < c.n; ++k) r.labels.push_back(1 + k % 3);
  r.design.assign(std::size_t(c.N) * c.n * c.p, 0.0);
  r.data.assign(std::size_t(c.N) * c.n, 0.0);
  for (std::int32_t i = 0; i < c.N; ++i) {
    const double age = std::round(4 * (40.0 + 10.0 * z(rng))) / 4;
    const double b = std::sqrt(c.B) * z(rng);
    // The elements of a braced list are evaluated left to right, so the three draws go to the
    // groups in a defined order.
    const double g[3] = {std::sqrt(c.A) * z(rng), std::sqrt(c.A) * z(rng), std::sqrt(c.A) * z(rng)};
    for (std::int32_t k = 0; k < c.n; ++k) {
      double mean = 0;
      for (std::int32_t col = 0; col < c.p; ++col) {
        // Column 2 goes 0, 0, 1, 1, 0, 0, ... along the cells, so it follows neither the position
        // in column 1 nor the labels, which repeat every three cells.
        const double v = col == 0 ? 1.0 : col == 1 ? (c.per_row ? age : 0.5 * k) : double((k / 2) % 2);
        r.x(i, k, col) = v;
        mean += v * (col == 0 ? 3.0 : col == 1 ? 0.2 : -1.0);
      }
      // Rounding to 1/64 before the shift is added keeps the sum exact: near 1e12 doubles are
      // 2^-13 apart, finer than 2^-6. The shifted table therefore has the same deviations as the
      // unshifted one.
      const double y = std::round(64 * (mean + b + g[k % 3] + std::sqrt(c.s) * z(rng))) / 64 + c.shift;
      // The uniform is drawn for every cell, even when missing is 0 and the test can never hold,
      // so the missing rate does not change which draws the other cells receive.
      r.data[std::size_t(i) + std::size_t(k) * c.N] = u(rng) < c.missing ? kNaN : y;
    }
  }
  return r;
}

// Stricter than ==, as 0.0 and -0.0 differ here, but two NaNs match whatever their payload. Plain
// == would reject every missing cell.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, 8) == 0 || (std::isnan(a) && std::isnan(b)); }

// Interleaves the groupings, with the grouping index running fastest: {1,2,3} and {1,1,1} become
// 1,1,2,1,3,1. Each grouping must have at least n labels, because n are read from it.
std::vector<std::int32_t> label_table(const std::vector<std::vector<std::int32_t>> &g, std::int32_t n) {
  const std::size_t M = g.size();
  std::vector<std::int32_t> l(M * std::size_t(n));
  for (std::size_t m = 0; m < M; ++m)
    for (std::int32_t k = 0; k < n; ++k) l[m + std::size_t(k) * M] = g[m][std::size_t(k)];
  return l;
}

// fit_design on the rows (with canaries), or fit_stats_design_fit on a set.
std::vector<Table> split(const std::vector<double> &t, std::size_t M, std::int32_t p) {
  // The input must start with 8 padding elements, which are skipped. After them the table is M x
  // (kCols + p), so with M = 2, column 1 of grouping 1 is t[8 + 1 + 2] = t[11].
  std::vector<Table> out(M);
  for (std::size_t m = 0; m < M; ++m)
    for (std::int32_t c = 0; c < kCols + p; ++c) out[m].push_back(t[8 + m + std::size_t(c) * M]);
  return out;
}
std::vector<Table> call_design(const Rows &r, const std::vector<std::vector<std::int32_t>> &g,
                               const std::vector<std::int32_t> &G, bool reml) {
  const std::int32_t M = std::int32_t(g.size()), dims[3] = {r.N, r.n, r.p}, rm = reml;
  const std::vector<std::int32_t> labels = label_table(g, r.n);
  const std::size_t cells = std::size_t(M) * std::size_t(kCols + r.p);
  std::vector<double> t(cells + 16, -7.25);
  // Copies taken before the call show afterwards that neither input was written to. The comparison
  // goes through same_bits because the data may hold NaN.
  const std::vector<double> data0 = r.data, design0 = r.design;
  fit_design(r.data.data(), dims, r.design.data(), labels.data(), &M, G.data(), &rm, t.data() + 8);
  // The 8 elements on either side of the output must still hold their fill value, which exposes a
  // write just outside the table.
  for (int e = 0; e < 8; ++e) EXPECT_TRUE(t[std::size_t(e)] == -7.25 && t[cells + 8 + std::size_t(e)] == -7.25);
  EXPECT_TRUE(std::equal(data0.begin(), data0.end(), r.data.begin(), same_bits));
  EXPECT_TRUE(std::equal(design0.begin(), design0.end(), r.design.begin(), same_bits));
  return split(t, std::size_t(M), r.p);
}
// Needs neither data nor design, as the set carries what the fit uses; n and p have to be those
// the set was made with. The output is padded only so that split can read it.
std::vector<Table> call_set(const std::vector<double> &set, std::int32_t n, std::int32_t p,
                            const std::vector<std::vector<std::int32_t>> &g,
                            const std::vector<std::int32_t> &G, bool reml) {
  const std::int32_t M = std::int32_t(g.size()), dims[2] = {n, p}, rm = reml;
  const std::vector<std::int32_t> labels = label_table(g, n);
  std::vector<double> t(std::size_t(M) * std::size_t(kCols + p) + 16, -7.25);
  fit_stats_design_fit(set.data(), dims, labels.data(), &M, G.data(), &rm, t.data() + 8);
  return split(t, std::size_t(M), p);
}

// The design set of rows [i0, i1).
std::vector<double> set_of(const Rows &r, std::int32_t i0, std::int32_t i1) {
  // The rows have to be repacked rather than pointed into: the block's columns are N apart, while
  // those of r are r.N apart.
  const std::int32_t N = i1 - i0, dims[3] = {N, r.n, r.p};
  std::vector<double> data(std::size_t(N) * r.n), design(std::size_t(N) * r.n * r.p);
  for (std::int32_t k = 0; k < r.n; ++k) {
    for (std::int32_t i = 0; i < N; ++i) data[std::size_t(i) + std::size_t(k) * N] = r.y(i0 + i, k);
    for (std::int32_t c = 0; c < r.p; ++c)
      for (std::int32_t i = 0; i < N; ++i)
        design[std::size_t(i) + std::size_t(k) * N + std::size_t(c) * N * r.n] =
            r.design[std::size_t(i0 + i) + std::size_t(k) * r.N + std::size_t(c) * r.N * r.n];
  }
  // The length is asked for first, from the data and dims alone, and sizes the buffer that the
  // second call fills.
  double len = 0;
  fit_stats_design_length(data.data(), dims, &len);
  std::vector<double> set(static_cast<std::size_t>(len), -1.0);
  fit_stats_design(data.data(), dims, design.data(), nullptr, set.data());
  // A set records its own length in element 1.
  EXPECT_EQ(set[1], len);
  return set;
}

// The length of a sum is asked of the library, not taken from either operand, since the sizes can
// differ.
std::vector<double> add(const std::vector<double> &a, const std::vector<double> &b) {
  double len = 0;
  fit_stats_design_add_length(a.data(), b.data(), &len);
  std::vector<double> s(static_cast<std::size_t>(len), -1.0);
  fit_stats_design_add(a.data(), b.data(), s.data());
  return s;
}

// The dense log-likelihood (REML: restricted) of the rows at (s, A, B), beta at its GLS value:
// each row's covariance over its observed cells, Cholesky, whitened design and data.
LD dense(const Rows &r, LD s, LD A, LD B, bool reml, std::vector<LD> *beta = nullptr) {
  // Rows are independent, so X'V^-1X, X'V^-1y, y'V^-1y and log det V are accumulated row by row. A
  // second Cholesky, of the summed X'V^-1X, then eliminates beta.
  const std::int32_t p = r.p;
  std::vector<LD> xtx(std::size_t(p * p), 0), xty(std::size_t(p), 0);
  LD yy = 0, logdet = 0;
  long nobs = 0;
  for (std::int32_t i = 0; i < r.N; ++i) {
    std::vector<std::int32_t> obs;
    for (std::int32_t k = 0; k < r.n; ++k)
      if (!std::isnan(r.y(i, k))) obs.push_back(k);
    const std::size_t o = obs.size();
    if (o == 0) continue;
    nobs += long(o);
    std::vector<LD> V(o * o);
    // Only observed cells enter V. With s = 1, A = 0.6 and B = 0.5 the diagonal is 2.1, two cells
    // with the same label have covariance 1.1, and two with different labels 0.5.
    for (std::size_t a = 0; a < o; ++a)
      for (std::size_t b = 0; b < o; ++b)
        V[a + b * o] = B + (r.labels[std::size_t(obs[a])] == r.labels[std::size_t(obs[b])] ? A : 0) + (a == b ? s : 0);
    for (std::size_t j = 0; j < o; ++j) {
      LD d = V[j + j * o];
      for (std::size_t k = 0; k < j; ++k) d -= V[j + k * o] * V[j + k * o];
      // Written as !(d > 0) so that a NaN pivot is caught too. The NaN returned makes the callers'
      // EXPECT_NEAR and EXPECT_LE fail instead of passing unnoticed.
      if (!(d > 0)) return std::numeric_limits<LD>::quiet_NaN();
      V[j + j * o] = std::sqrt(d);
      // d is the pivot before its square root is taken, so the sum of log(d) is log det V itself
      // and needs no doubling.
      logdet += std::log(d);
      for (std::size_t a = j + 1; a < o; ++a) {
        LD t = V[a + j * o];
        for (std::size_t k = 0; k < j; ++k) t -= V[a + k * o] * V[j + k * o];
        V[a + j * o] = t / V[j + j * o];
      }
    }
    // Forward substitution with the row's factor whitens the p design columns and, as column p,
    // the data. Plain cross products of Z are then the V^-1 weighted ones.
    std::vector<LD> Z(o * std::size_t(p + 1));
    for (std::int32_t c = 0; c <= p; ++c)
      for (std::size_t a = 0; a < o; ++a) {
        LD t = c < p ? LD(r.design[std::size_t(i) + std::size_t(obs[a]) * r.N + std::size_t(c) * r.N * r.n])
                     : LD(r.y(i, obs[a]));
        for (std::size_t k = 0; k < a; ++k) t -= V[a + k * o] * Z[k + std::size_t(c) * o];
        Z[a + std::size_t(c) * o] = t / V[a + a * o];
      }
    for (std::size_t a = 0; a < o; ++a) {
      const LD y = Z[a + std::size_t(p) * o];
      yy += y * y;
      for (std::int32_t c = 0; c < p; ++c) {
        xty[std::size_t(c)] += Z[a + std::size_t(c) * o] * y;
        for (std::int32_t c2 = 0; c2 < p; ++c2)
          xtx[std::size_t(c + c2 * p)] += Z[a + std::size_t(c) * o] * Z[a + std::size_t(c2) * o];
      }
    }
  }
  // Starts from y'V^-1y; each element of z below takes off the part explained by one more column,
  // leaving the GLS residual sum of squares. With p = 0 the loops do nothing and rss stays yy.
  LD ldff = 0, rss = yy;
  std::vector<LD> L = xtx, z(static_cast<std::size_t>(p));
  for (std::int32_t j = 0; j < p; ++j) {
    LD d = L[std::size_t(j + j * p)];
    for (std::int32_t k = 0; k < j; ++k) d -= L[std::size_t(j + k * p)] * L[std::size_t(j + k * p)];
    if (!(d > 0)) return std::numeric_limits<LD>::quiet_NaN();
    L[std::size_t(j + j * p)] = std::sqrt(d);
    // Builds log det X'V^-1X, which only the restricted likelihood uses.
    ldff += std::log(d);
    for (std::int32_t a = j + 1; a < p; ++a) {
      LD t = L[std::size_t(a + j * p)];
      for (std::int32_t k = 0; k < j; ++k) t -= L[std::size_t(a + k * p)] * L[std::size_t(j + k * p)];
      L[std::size_t(a + j * p)] = t / L[std::size_t(j + j * p)];
    }
  }
  for (std::int32_t a = 0; a < p; ++a) {
    LD t = xty[std::size_t(a)];
    for (std::int32_t k = 0; k < a; ++k) t -= L[std::size_t(a + k * p)] * z[std::size_t(k)];
    z[std::size_t(a)] = t / L[std::size_t(a + a * p)];
    rss -= z[std::size_t(a)] * z[std::size_t(a)];
  }
  if (beta) {
    beta->assign(std::size_t(p), 0);
    // Back substitution with the transpose of L, from the last coefficient to the first, because
    // each one needs those after it.
    for (std::int32_t a = p - 1; a >= 0; --a) {
      LD t = z[std::size_t(a)];
      for (std::int32_t k = a + 1; k < p; ++k) t -= L[std::size_t(k + a * p)] * (*beta)[std::size_t(k)];
      (*beta)[std::size_t(a)] = t / L[std::size_t(a + a * p)];
    }
  }
  // REML counts p fewer observations, one for each fixed effect removed. The constant in the next
  // line is log(2 pi).
  const LD m = reml ? LD(nobs - p) : LD(nobs);
  LD crit = m * 1.837877066409345483560659472811L + logdet + rss;
  if (reml) crit += ldff;
  return -0.5L * crit;
}

// The shared design of the first row (n x p), for fit.
std::vector<double> shared_design(const Rows &r) {
  // Reading row 0 alone is valid only when all rows have the same design, that is for tables
  // simulated with per_row false.
  std::vector<double> F(std::size_t(r.n) * r.p);
  for (std::int32_t k = 0; k < r.n; ++k)
    for (std::int32_t c = 0; c < r.p; ++c)
      F[std::size_t(k) + std::size_t(c) * r.n] = r.design[std::size_t(k) * r.N + std::size_t(c) * r.N * r.n];
  return F;
}

// Variances are compared on the scale of the residual variance, so an estimate at or near 0 still
// has a usable tolerance; sd does the same for coefficients. The ASSERT leaves only this helper,
// and the calling test goes on.
void expect_same_fit(const Table &got, const Table &want, std::int32_t p, double sd) {
  ASSERT_EQ(want[kConverged], 1.0);
  EXPECT_EQ(got[kConverged], 1.0);
  EXPECT_NEAR(got[kLoglik], want[kLoglik], 1e-12 * std::fabs(want[kLoglik]));
  for (int col : {kRowvar, kGroupvar, kCommonvar}) EXPECT_NEAR(got[col], want[col], 1e-9 * want[kRowvar]) << "column " << col;
  for (int col : {kSeRowvar, kSeGroupvar, kSeCommonvar}) {
    // A standard error that is NaN in one fit must be NaN in the other; EXPECT_NEAR would fail on
    // such a pair.
    if (std::isnan(want[col])) EXPECT_TRUE(std::isnan(got[col])) << "column " << col;
    else EXPECT_NEAR(got[col], want[col], 1e-7 * want[col]) << "column " << col;
  }
  for (int col = kBeta; col < kBeta + p; ++col)
    EXPECT_NEAR(got[col], want[col], 1e-9 * (std::fabs(want[col]) + sd)) << "column " << col;
  for (int col : {kNpar, kNobs}) EXPECT_EQ(got[col], want[col]) << "column " << col;
}

// per_row is false throughout, because fit takes a single design for all rows. The fifth table has
// no fixed effects at all. In the last, a row loses all three cells with probability 0.6^3 =
// 0.216, about 26 rows of 120.
const Sim kShared[] = {
    {200, 8, 1, 1.0, 0.6, 0.4, 0.15, 71, false},
    {130, 6, 2, 1.0, 0.8, 0.3, 0.0, 72, false},
    {300, 12, 3, 1.0, 0.5, 0.9, 0.3, 73, false},
    {150, 5, 1, 1.0, 0.5, 0.5, 0.1, 74, false, 1e12},
    {90, 7, 0, 1.0, 0.7, 0.2, 0.2, 75, false},
    {120, 3, 2, 1.0, 0.7, 0.2, 0.6, 76, false},  // many rows with no observed cell
};

// Every row given the same design: the fit of fit, both groupings, ML and REML.
TEST(FitDesign, TheSameDesignInEveryRowIsFit) {
  for (const Sim &c : kShared) {
    const Rows r = simulate(c);
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    // The second grouping puts all cells in one group, so A and B enter the covariance only
    // through their sum and the likelihood cannot tell them apart. Both routes must still report
    // the same split.
    const std::vector<std::vector<std::int32_t>> g = {r.labels, std::vector<std::int32_t>(std::size_t(r.n), 1)};
    const std::vector<std::int32_t> G = {3, 1};
    const std::vector<std::int32_t> labels = label_table(g, r.n);
    const std::vector<double> F = shared_design(r);
    for (bool reml : {false, true}) {
      const std::int32_t M = 2, dims[3] = {r.N, r.n, r.p}, rm = reml;
      std::vector<double> t(std::size_t(M) * (kCols + r.p) + 16);
      // With no design columns a null pointer is passed. The output starts 8 elements in, as split
      // expects.
      fit(r.data.data(), dims, r.p ? F.data() : nullptr, labels.data(), &M, G.data(), &rm, t.data() + 8);
      const auto want = split(t, 2, r.p), got = call_design(r, g, G, reml);
      for (std::size_t m = 0; m < 2; ++m) {
        SCOPED_TRACE("grouping " + std::to_string(m) + (reml ? " REML" : " ML"));
        expect_same_fit(got[m], want[m], r.p, 1.0);
      }
    }
  }
}

// A covariate per row (age) and one per cell: the reported log-likelihood is the dense one at
// the estimates, beta its GLS coefficients, and no neighbour of (s, A, B) is better.
TEST(FitDesign, ACovariatePerRowIsTheDenseOptimum) {
  // The last table is simulated with A = 0, so its group variance may well be estimated at or near
  // the lower bound, where only an upward move can be tried.
  const Sim sims[] = {{150, 6, 3, 1.0, 0.6, 0.5, 0.0, 81, true},
                      {200, 9, 3, 1.0, 0.4, 0.8, 0.25, 82, true},
                      {120, 4, 2, 0.5, 0.0, 1.0, 0.1, 83, true}};
  for (const Sim &c : sims) {
    const Rows r = simulate(c);
    for (bool reml : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(c.seed) + (reml ? " REML" : " ML"));
      const Table e = call_design(r, {r.labels}, {3}, reml)[0];
      ASSERT_EQ(e[kConverged], 1.0);
      std::vector<LD> beta;
      const LD ll = dense(r, e[kRowvar], e[kGroupvar], e[kCommonvar], reml, &beta);
      EXPECT_NEAR(e[kLoglik], double(ll), 1e-10 * std::fabs(double(ll)));
      for (std::int32_t col = 0; col < r.p; ++col)
        EXPECT_NEAR(e[kBeta + col], double(beta[std::size_t(col)]), 1e-9 * (1 + std::fabs(double(beta[std::size_t(col)]))));
      const double x0[3] = {e[kRowvar], e[kGroupvar], e[kCommonvar]};
      for (int k = 0; k < 3; ++k)
        for (double side : {-1.0, 1.0}) {
          double x[3] = {x0[0], x0[1], x0[2]};
          // The step is 0.1% of the larger of the component and the residual variance, so a
          // component at 0 moves too. With estimates 1, 0 and 0.5 each step is 0.001; the move of
          // the second to -0.001 is skipped and the one to 0.001 is checked.
          x[k] += side * 1e-3 * std::max(x0[k], x0[0]);
          if (x[k] < 0) continue;
          // dense solves for beta again at each neighbour, so this compares profile values. The
          // slack covers rounding only.
          EXPECT_LE(double(dense(r, x[0], x[1], x[2], reml)), double(ll) + 1e-12 * std::fabs(double(ll)))
              << "a better point moving component " << k;
        }
      // The design of a missing cell is not read.
      Rows holes = r;
      // A NaN would spread into any sum that used it, so a result equal to the bit shows these
      // entries are ignored. The first table has no missing cells, and there holes is the same as
      // r.
      for (std::int32_t i = 0; i < r.N; ++i)
        for (std::int32_t k = 0; k < r.n; ++k)
          if (std::isnan(r.y(i, k)))
            for (std::int32_t col = 0; col < r.p; ++col) holes.x(i, k, col) = kNaN;
      const Table h = call_design(holes, {r.labels}, {3}, reml)[0];
      for (int col = 0; col < kCols + r.p; ++col) EXPECT_TRUE(same_bits(h[std::size_t(col)], e[std::size_t(col)])) << "column " << col;
    }
  }
}

// Blocks of rows, each about its own origin, added in a chain (in place too) and in a tree:
// the fit of all rows; adding commutes to the bit.
TEST(FitDesign, BlocksAddedInAnyTreeGiveTheFitOfAllRows) {
  const Sim sims[] = {{160, 7, 3, 1.0, 0.6, 0.4, 0.2, 91, true}, {100, 5, 2, 1.0, 0.5, 0.5, 0.1, 92, true, 1e9}};
  for (const Sim &c : sims) {
    const Rows r = simulate(c);
    // Size 1 makes every row a block of its own. 7 leaves a short last block (160 rows give 22
    // blocks of 7 and one of 6), and 1000 exceeds both tables, so a single block is fitted with no
    // adding.
    for (std::int32_t size : {1, 7, 64, 1000}) {
      SCOPED_TRACE("seed " + std::to_string(c.seed) + " blocks of " + std::to_string(size));
      std::vector<std::vector<double>> blocks;
      for (std::int32_t i0 = 0; i0 < r.N; i0 += size) blocks.push_back(set_of(r, i0, std::min(r.N, i0 + size)));
      std::vector<double> chain = blocks[0];
      for (std::size_t b = 1; b < blocks.size(); ++b) {
        const auto ab = add(chain, blocks[b]), ba = add(blocks[b], chain);
        ASSERT_EQ(ab.size(), ba.size());
        for (std::size_t e = 0; e < ab.size(); ++e) ASSERT_TRUE(same_bits(ab[e], ba[e])) << "element " << e;
        double len = 0;
        fit_stats_design_add_length(chain.data(), blocks[b].data(), &len);
        // The output overwrites the first operand, so the buffer must be large enough for both the
        // operand and the sum before the call. It is cut to the sum's length only afterwards, as
        // cutting earlier could lose input not yet read.
        chain.resize(std::max(chain.size(), std::size_t(len)));
        fit_stats_design_add(chain.data(), blocks[b].data(), chain.data());
        chain.resize(std::size_t(len));
        for (std::size_t e = 0; e < ab.size(); ++e) ASSERT_TRUE(same_bits(chain[e], ab[e])) << "in place, element " << e;
      }
      std::vector<std::vector<double>> level = blocks;
      // Neighbours are added in pairs and an odd last set moves up unchanged: 23 blocks become 12,
      // 6, 3, 2 and then 1.
      while (level.size() > 1) {
        std::vector<std::vector<double>> next;
        for (std::size_t b = 0; b + 1 < level.size(); b += 2) next.push_back(add(level[b], level[b + 1]));
        if (level.size() % 2) next.push_back(level.back());
        level = next;
      }
      // Element 3 of a set is its number of rows, which add has to accumulate.
      EXPECT_EQ(chain[3], double(r.N));
      for (bool reml : {false, true}) {
        const Table want = call_design(r, {r.labels}, {3}, reml)[0];
        // Chain and tree round differently, so each is held to the direct fit within tolerances
        // and not to the other bit by bit.
        for (const auto *set : {&chain, &level[0]})
          expect_same_fit(call_set(*set, r.n, r.p, {r.labels}, {3}, reml)[0], want, r.p, 1.0);
      }
    }
  }
}

// Data far from 0 (the shift held exactly by the fixture): the fit of their deviations, the
// intercept moved by the shift.
TEST(FitDesign, DataFarFromZeroGiveTheFitOfTheirDeviations) {
  for (bool missing : {false, true}) {
    Rows r = simulate({60, 6, 2, 1.0, 0.7, 0.5, missing ? 0.1 : 0.0, 95, true});
    // Doubles from 2^50 up to 2^51 are 0.25 apart, so quarters are the finest grid that survives
    // the largest shift below.
    for (double &y : r.data) y = std::round(4 * y) / 4;  // held exactly at 2^50
    for (bool reml : {false, true}) {
      const Table e0 = call_design(r, {r.labels}, {3}, reml)[0];
      for (double c : {1e6, -1e10, 1e13, 0x1p50}) {
        SCOPED_TRACE(std::to_string(c) + (reml ? " REML" : " ML") + (missing ? " missing" : ""));
        Rows shifted = r;
        for (double &y : shifted.data) {
          // Checks that adding the shift loses nothing for this value. Without it, a difference
          // between the fits could come from the rounded data and not from the library.
          ASSERT_TRUE(std::isnan(y) || (y + c) - c == y);
          y += c;
        }
        Table want = e0;
        // Column 0 of the design is 1 in every cell, so a constant added to the data is absorbed
        // by the first coefficient. The variances, the other coefficient and the log-likelihood
        // must not move.
        want[kBeta] += c;
        expect_same_fit(call_design(shifted, {r.labels}, {3}, reml)[0], want, r.p, 1.0);
      }
    }
  }
}

// Not a design set, or dims that are not the set's: every element NaN; a shared-design set is
// not a design set.
TEST(FitDesign, ForeignSetsGiveNaN) {
  const Rows r = simulate({30, 4, 2, 1.0, 0.5, 0.5, 0.0, 97, true});
  const auto set = set_of(r, 0, r.N);
  // label_table reads n labels per grouping, so the call with n + 1 cells needs one label more.
  std::vector<std::int32_t> wider = r.labels;
  wider.push_back(1);
  for (const Table &t : {call_set(set, r.n, r.p + 1, {r.labels}, {3}, false)[0],
                         call_set(set, r.n + 1, r.p, {wider}, {3}, false)[0]})
    for (double v : t) EXPECT_TRUE(std::isnan(v));
  const std::int32_t dims[2] = {r.N, r.n};
  double len = 0;
  fit_stats_length(r.data.data(), dims, &len);
  std::vector<double> shared(static_cast<std::size_t>(len));
  fit_stats(r.data.data(), dims, nullptr, shared.data());
  const Table t = call_set(shared, r.n, r.p, {r.labels}, {3}, false)[0];
  for (double v : t) EXPECT_TRUE(std::isnan(v));
  // The two kinds of set cannot be added, which the library reports as length 0. len still holds
  // the length of the shared set at this point, so the 0 has to come from this call.
  fit_stats_design_add_length(set.data(), shared.data(), &len);
  EXPECT_EQ(len, 0.0);
}

}  // namespace

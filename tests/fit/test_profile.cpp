// fit_stats_profile and fit_stats_confint: the profile at the estimate is fit's maximum and
// below it elsewhere; each held maximum is a maximum of the independent dense criterion
// (dense.h) over the parameters left free; the intervals are lme4's on the oats split plot and
// end at 0 where a variance's profile does not reach the cut-off; the documented special cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fit/dense.h"
#include "korval.h"

namespace {

constexpr int kCols = KORVAL_FIT_COLUMNS;
enum : int { kLoglik = 0, kRowvar, kGroupvar, kCommonvar, kNpar = 7, kConverged = 10, kBeta = 13 };
const double kNaN = std::numeric_limits<double>::quiet_NaN();
using LD = long double;

struct Table {
  std::int32_t N = 0, n = 0, p = 0, G = 0;
  std::vector<double> data, design;
  std::vector<std::int32_t> labels;
};

// The oats split plot (MASS::oats, nlme::Oats) in lme4's parametrisation of
// Y ~ nitro + Variety + (1 | Block/Variety): a row per block, a column per variety and nitrogen
// level, nitro and Variety as treatment contrasts.
Table oats() {
  Table t;
  t.N = 6, t.n = 12, t.p = 6, t.G = 3;
  const double yield[6][12] = {{117, 114, 161, 141, 105, 140, 118, 156, 111, 130, 157, 174},
                               {70, 108, 126, 149, 96, 124, 121, 144, 61, 91, 97, 100},
                               {60, 102, 89, 96, 89, 129, 132, 124, 68, 64, 112, 86},
                               {64, 103, 132, 133, 70, 89, 104, 117, 74, 89, 81, 122},
                               {80, 82, 94, 126, 63, 70, 109, 99, 62, 90, 100, 116},
                               {89, 82, 86, 104, 97, 99, 119, 121, 53, 74, 118, 113}};
  for (int k = 0; k < 12; ++k)
    for (int i = 0; i < 6; ++i) t.data.push_back(yield[i][k]);
  t.design.assign(72, 0.0);
  for (int k = 0; k < 12; ++k) {
    t.labels.push_back(1 + k / 4);  // variety: Golden rain, Marvellous, Victory
    t.design[std::size_t(k)] = 1.0;
    for (int l = 1; l < 4; ++l) t.design[std::size_t(12 * l + k)] = k % 4 == l;  // nitro
    t.design[std::size_t(48 + k)] = k / 4 == 1;
    t.design[std::size_t(60 + k)] = k / 4 == 2;
  }
  return t;
}

// A simulated table with an intercept and a slope, cells missing at random.
Table simulated(std::int32_t N, std::int32_t n, double s, double A, double B, std::uint64_t seed) {
  Table t;
  t.N = N, t.n = n, t.p = 2, t.G = 3;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::int32_t k = 0; k < n; ++k) t.labels.push_back(1 + k % 3);
  for (std::int32_t k = 0; k < n; ++k) t.design.push_back(1.0);
  for (std::int32_t k = 0; k < n; ++k) t.design.push_back(0.25 * k);
  t.data.assign(std::size_t(N) * std::size_t(n), 0.0);
  for (std::int32_t i = 0; i < N; ++i) {
    const double b = std::sqrt(B) * z(rng);
    const double g[3] = {std::sqrt(A) * z(rng), std::sqrt(A) * z(rng), std::sqrt(A) * z(rng)};
    for (std::int32_t k = 0; k < n; ++k) {
      const double x = 10.0 + 0.5 * k + b + g[k % 3] + std::sqrt(s) * z(rng);
      t.data[std::size_t(i) + std::size_t(k) * std::size_t(N)] = u(rng) < 0.1 ? kNaN : x;
    }
  }
  return t;
}

std::vector<double> set_of(const Table &t) {
  const std::int32_t dims[2] = {t.N, t.n};
  double length = 0;
  fit_stats_length(t.data.data(), dims, &length);
  std::vector<double> set(static_cast<std::size_t>(length));
  fit_stats(t.data.data(), dims, nullptr, set.data());
  return set;
}

std::vector<double> fit_one(const Table &t, bool reml) {
  const std::vector<double> set = set_of(t);
  std::vector<double> est(std::size_t(kCols + t.p));
  const std::int32_t dims[2] = {t.n, t.p}, M = 1, r = reml;
  fit_stats_fit(set.data(), dims, t.design.data(), t.labels.data(), &M, &t.G, &r, est.data());
  return est;
}

// Rows of the profile in parameter `which` at the values given, each row fit's columns.
std::vector<std::vector<double>> profile(const Table &t, bool reml, int which,
                                         const std::vector<double> &values) {
  const std::vector<double> set = set_of(t);
  const std::int32_t K = std::int32_t(values.size()), dims[3] = {t.n, t.p, K}, M = 1, r = reml,
                     w = which;
  std::vector<double> out(std::size_t(K) * std::size_t(kCols + t.p), -7.25);
  fit_stats_profile(set.data(), dims, t.design.data(), t.labels.data(), &M, &t.G, &r, &w,
                    values.data(), out.data());
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(K));
  for (std::int32_t k = 0; k < K; ++k)
    for (std::int32_t c = 0; c < kCols + t.p; ++c)
      rows[std::size_t(k)].push_back(out[std::size_t(k) + std::size_t(c) * std::size_t(K)]);
  return rows;
}

// Ends first .. first + count - 1 (all by default), with canaries around them.
std::vector<double> confint(const Table &t, double level, std::int32_t first = 0,
                            std::int32_t count = -1) {
  const std::vector<double> set = set_of(t);
  if (count < 0) count = 2 * (3 + t.p) - first;
  const std::int32_t dims[4] = {t.n, t.p, first, count}, M = 1;
  std::vector<double> out(std::size_t(count) + 2, -7.25);
  fit_stats_confint(set.data(), dims, t.design.data(), t.labels.data(), &M, &t.G, &level,
                    out.data() + 1);
  EXPECT_EQ(out.front(), -7.25);
  EXPECT_EQ(out.back(), -7.25);
  return std::vector<double>(out.begin() + 1, out.end() - 1);
}

// The dense log-likelihood at (s, A, B) with beta_j held at b (j < 0: none), beta by GLS.
LD dense(const Table &t, LD s, LD A, LD B, bool reml, int j = -1, double b = 0.0) {
  if (j < 0)
    return fit_dense::loglik(t.data.data(), t.N, t.n, t.design.data(), t.p, t.labels.data(), 1,
                             t.G, s, A, B, reml);
  std::vector<double> data = t.data, design;
  for (std::int32_t k = 0; k < t.n; ++k)
    for (std::int32_t i = 0; i < t.N; ++i)
      data[std::size_t(i) + std::size_t(k) * std::size_t(t.N)] -=
          t.design[std::size_t(k) + std::size_t(j) * std::size_t(t.n)] * b;
  for (std::int32_t c = 0; c < t.p; ++c)
    if (c != j)
      design.insert(design.end(), t.design.begin() + c * t.n, t.design.begin() + (c + 1) * t.n);
  return fit_dense::loglik(data.data(), t.N, t.n, design.data(), t.p - 1, t.labels.data(), 1,
                           t.G, s, A, B, reml);
}

TEST(FitProfile, AtTheEstimateIsTheMaximumAndBelowElsewhere) {
  const Table tabs[] = {oats(), simulated(40, 9, 1.0, 0.5, 2.0, 7)};
  for (const Table &t : tabs)
    for (bool reml : {false, true}) {
      const std::vector<double> e = fit_one(t, reml);
      ASSERT_EQ(e[kConverged], 1.0);
      for (int which = 0; which < 3 + (reml ? 0 : t.p); ++which) {
        SCOPED_TRACE(testing::Message() << (reml ? "REML" : "ML") << " which " << which);
        const double hat = which < 3 ? e[kRowvar + which] : e[kBeta + which - 3];
        const double d = which < 3 ? 0.3 * hat : 0.05 * (std::fabs(hat) + 1.0);
        const auto rows = profile(t, reml, which, {hat - d, hat, hat + d, hat + 3 * d});
        EXPECT_NEAR(rows[1][kLoglik], e[kLoglik], 1e-10 * std::fabs(e[kLoglik]));
        for (int c = kRowvar; c <= kCommonvar; ++c)
          EXPECT_NEAR(rows[1][c], e[c], 1e-5 * e[kRowvar]);
        EXPECT_EQ(rows[1][kNpar], e[kNpar] - 1);
        for (int k : {0, 2, 3}) {
          EXPECT_EQ(rows[std::size_t(k)][kConverged], 1.0);
          EXPECT_LT(rows[std::size_t(k)][kLoglik], e[kLoglik] - 1e-6);
        }
        EXPECT_LT(rows[3][kLoglik], rows[2][kLoglik]);
      }
    }
}

// Each held maximum against the dense criterion: the same log-likelihood at the point
// reported, and no free parameter moved by 0.1% (a parameter at 0 moved up) does better.
TEST(FitProfile, HeldMaximumIsADenseMaximum) {
  struct Case { int which; double factor; bool reml; };
  const Case cases[] = {{0, 0.5, false}, {0, 2.0, false}, {1, 0.0, false}, {1, 3.0, false},
                        {2, 0.2, false}, {2, 4.0, false}, {1, 0.5, true},  {2, 2.0, true},
                        {0, 1.5, true},  {3, 0.9, false}, {4, 1.5, false}, {4, -1.0, false}};
  const Table t = simulated(30, 8, 1.0, 0.8, 1.5, 11);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "which " << c.which << " factor " << c.factor
                                    << (c.reml ? " REML" : " ML"));
    const std::vector<double> e = fit_one(t, c.reml);
    const double v = c.factor * (c.which < 3 ? e[kRowvar + c.which] : e[kBeta + c.which - 3]);
    const std::vector<double> r = profile(t, c.reml, c.which, {v})[0];
    ASSERT_EQ(r[kConverged], 1.0);
    const int j = c.which >= 3 ? c.which - 3 : -1;
    EXPECT_EQ(r[j >= 0 ? kBeta + j : kRowvar + c.which], v);
    const LD at = dense(t, r[kRowvar], r[kGroupvar], r[kCommonvar], c.reml, j, v);
    EXPECT_NEAR(double(at), r[kLoglik], 1e-10 * std::fabs(r[kLoglik]));
    for (int q = 0; q < 3; ++q) {
      if (q == c.which) continue;
      for (double f : {0.999, 1.001}) {
        LD x[3] = {r[kRowvar], r[kGroupvar], r[kCommonvar]};
        x[q] = x[q] == 0 ? 1e-4L * x[0] : x[q] * f;
        EXPECT_LE(double(dense(t, x[0], x[1], x[2], c.reml, j, v)), double(at) + 1e-9)
            << "component " << q << " moved by " << f;
      }
    }
  }
}

// lme4 1.1-31's confint(lmer(Y ~ nitro + Variety + (1 | Block/Variety), oats),
// method = "profile"): .sig01 the Variety:Block SD, .sig02 the Block SD, .sigma, then the
// fixed effects (the same for the REML and the ML fit: lme4 profiles the ML refit). lme4 reads
// its ends off a spline through a grid of profile points, off the roots by up to 6e-4 of the
// value here (.sig02's lower end: 5.473363 where lme4's own deviance has its root at 5.476571,
// zeta -1.959964 there); the roots themselves are held by EndsWhereTheProfileMeetsTheCutOff.
TEST(FitConfint, AgreesWithLme4OnOats) {
  const double lme4[9][2] = {{4.51272539897, 16.64700738272},  {5.47336312795, 29.07189622720},
                             {10.37595374943, 15.15268821779}, {63.78656657820, 96.04676730448},
                             {11.25882277911, 27.74117718833}, {26.59215611244, 43.07451052167},
                             {35.75882277911, 52.24117718833}, {-8.45833379363, 19.04166852886},
                             {-20.62500046030, 6.87500186219}};
  const std::vector<double> ci = confint(oats(), 0.95);
  const int row_of[9] = {1, 2, 0, 3, 4, 5, 6, 7, 8};  // lme4's order in the library's
  for (int r = 0; r < 9; ++r)
    for (int side = 0; side < 2; ++side)
      EXPECT_NEAR(ci[std::size_t(2 * row_of[r] + side)], lme4[r][side],
                  1e-3 * std::fabs(lme4[r][side]))
          << "row " << r << " side " << side;
}

// Each end is where the profile is the maximum less z^2 / 2; a variance at 0 whose profile
// stays above that has lower end 0.
TEST(FitConfint, EndsWhereTheProfileMeetsTheCutOff) {
  const double z = 1.6448536269514722;  // level 0.9
  const Table tabs[] = {simulated(40, 9, 1.0, 0.5, 2.0, 7), simulated(25, 6, 1.0, 0.0, 1.0, 3)};
  bool zero_end = false;
  for (const Table &t : tabs) {
    const std::vector<double> e = fit_one(t, false), ci = confint(t, 0.9);
    for (int c = 0; c < 3 + t.p; ++c)
      for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(testing::Message() << "parameter " << c << " side " << side);
        const double x = ci[std::size_t(2 * c + side)];
        ASSERT_TRUE(std::isfinite(x));
        const double v = c < 3 ? x * x : x;
        const double l = profile(t, false, c, {v})[0][kLoglik];
        if (c < 3 && side == 0 && x == 0.0) {
          zero_end = true;
          EXPECT_GT(l, e[kLoglik] - 0.5 * z * z);
        } else {
          EXPECT_NEAR(l, e[kLoglik] - 0.5 * z * z, 1e-7);
        }
      }
  }
  EXPECT_TRUE(zero_end) << "no table reached 0";
}

// Every end alone, and any run of ends, has the bits of the call that asks for all of them.
TEST(FitConfint, EachEndAloneHasTheBitsOfAll) {
  const Table t = simulated(30, 8, 1.0, 0.8, 1.5, 11);
  const std::vector<double> all = confint(t, 0.95);
  for (std::int32_t e = 0; e < std::int32_t(all.size()); ++e) {
    const std::vector<double> one = confint(t, 0.95, e, 1);
    EXPECT_EQ(std::memcmp(&one[0], &all[std::size_t(e)], sizeof(double)), 0) << "end " << e;
  }
  const std::vector<double> run = confint(t, 0.95, 3, 6);
  EXPECT_EQ(std::memcmp(run.data(), all.data() + 3, 6 * sizeof(double)), 0);
}

TEST(FitProfile, SpecialCases) {
  const Table t = oats();
  const std::vector<double> e = fit_one(t, false);
  // Values outside the parameter's range, and beta under REML: rows of NaN, converged 0.
  const auto rows = profile(t, false, 1, {-1.0, kNaN, e[kGroupvar]});
  for (int k = 0; k < 2; ++k) {
    EXPECT_TRUE(std::isnan(rows[std::size_t(k)][kLoglik]));
    EXPECT_EQ(rows[std::size_t(k)][kConverged], 0.0);
  }
  EXPECT_EQ(rows[2][kConverged], 1.0);
  EXPECT_TRUE(std::isnan(profile(t, false, 0, {0.0})[0][kLoglik]));
  EXPECT_TRUE(std::isnan(profile(t, true, 3, {e[kBeta]})[0][kLoglik]));
  // which out of range, and a level outside (0, 1): every element NaN.
  for (const auto &r : profile(t, false, 3 + t.p, {1.0}))
    for (double x : r) EXPECT_TRUE(std::isnan(x));
  for (double level : {0.0, 1.0, kNaN})
    for (double x : confint(t, level)) EXPECT_TRUE(std::isnan(x));
  // Ends out of range.
  for (double x : confint(t, 0.95, 2 * (3 + t.p) - 1, 2)) EXPECT_TRUE(std::isnan(x));
  // Not a set.
  std::vector<double> bad = set_of(t);
  bad[0] = 1.0;
  const std::int32_t dims[4] = {t.n, t.p, 0, 2 * (3 + t.p)}, M = 1;
  std::vector<double> out(std::size_t(2 * (3 + t.p)), 0.0);
  const double level = 0.95;
  fit_stats_confint(bad.data(), dims, t.design.data(), t.labels.data(), &M, &t.G, &level,
                    out.data());
  for (double x : out) EXPECT_TRUE(std::isnan(x));
}

}  // namespace

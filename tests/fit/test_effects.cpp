// fit_effects against a dense evaluation: each row's covariance s*I + B*J + A*sum_j g_j g_j^T
// built as a matrix over its observed cells and inverted (Gauss-Jordan) in binary128, the
// information, modes and variances formed from that inverse. A table of cases: shared and
// per-row designs, missing cells (rows with none, units that observe no cell of a group),
// ungrouped cells and a group nobody carries, no grouping, large variance ratios, p = 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "korval.h"

namespace {

// The reference's arithmetic: binary128 (software), so that the inverse of a covariance of
// condition 1e6 keeps far more digits than the library's doubles.
using LD = __float128;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  const char *name;
  std::int32_t N, n, p, G;
  bool per_row;
  double s, A, B, missing;
  std::vector<std::int32_t> labels;  // empty: 1 + k % G (or 0 when G = 0)
  double shift = 0.0;                // added to the data and the intercept's fit
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Problem {
  std::int32_t N, n, p, G;
  bool per_row;
  std::vector<double> data, design, beta;
  std::vector<std::int32_t> labels;
  double x(std::int32_t r, std::int32_t k, std::int32_t c) const {
    return per_row ? design[std::size_t(r) + std::size_t(k) * N + std::size_t(c) * N * n]
                   : design[std::size_t(k) + std::size_t(c) * n];
  }
};

// Column 0 an intercept, 1 a row's age (per-row design) or a cell's position, 2 a cell's
// covariate, more columns random; beta near (3, 0.2, -1, ...); a row in twenty has no cell.
Problem make(const Case &c, std::uint64_t seed) {
  Problem pr{c.N, c.n, c.p, c.G, c.per_row, {}, {}, {}, c.labels};
  if (pr.labels.empty())
    for (std::int32_t k = 0; k < c.n; ++k) pr.labels.push_back(c.G ? 1 + k % c.G : 0);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t cells = std::size_t(c.N) * c.n;
  pr.design.assign(c.per_row ? cells * c.p : std::size_t(c.n) * c.p, 0.0);
  for (std::int32_t j = 0; j < c.p; ++j) pr.beta.push_back(j == 0 ? 3.0 + c.shift : 0.3 * z(rng));
  std::vector<double> cellcov(std::size_t(c.n) * c.p);
  for (double &v : cellcov) v = z(rng);
  pr.data.assign(cells, 0.0);
  for (std::int32_t r = 0; r < c.N; ++r) {
    const double age = 40.0 + 10.0 * z(rng), b = std::sqrt(c.B) * z(rng);
    std::vector<double> g(std::size_t(std::max(c.G, 1)));
    for (double &v : g) v = std::sqrt(c.A) * z(rng);
    const bool none = r % 20 == 7;
    for (std::int32_t k = 0; k < c.n; ++k) {
      double mean = 0;
      for (std::int32_t j = 0; j < c.p; ++j) {
        const double v = j == 0 ? 1.0 : j == 1 ? (c.per_row ? age : 0.5 * k)
                                  : c.per_row ? cellcov[k + j * c.n] + 0.1 * z(rng)
                                              : cellcov[k + j * c.n];
        if (c.per_row)
          pr.design[std::size_t(r) + std::size_t(k) * c.N + std::size_t(j) * cells] = v;
        else if (r == 0)
          pr.design[std::size_t(k) + std::size_t(j) * c.n] = v;
        mean += v * pr.beta[std::size_t(j)];
      }
      const std::int32_t lab = pr.labels[std::size_t(k)];
      const double y = mean + b + (lab >= 1 && lab <= c.G ? g[std::size_t(lab - 1)] : 0.0) +
                       std::sqrt(c.s) * z(rng) + (c.p == 0 ? c.shift : 0.0);
      pr.data[std::size_t(r) + std::size_t(k) * c.N] = none || u(rng) < c.missing ? kNaN : y;
    }
  }
  // beta a little off the truth, as a fitted one is.
  for (double &v : pr.beta) v += 0.01;
  return pr;
}

struct Result {
  std::vector<double> info, unit, group;
};

Result dense(const Problem &pr, double s, double A, double B) {
  const std::int32_t N = pr.N, n = pr.n, p = pr.p, G = pr.G;
  Result out;
  std::vector<LD> info(std::size_t(p) * p, 0);
  out.unit.assign(std::size_t(N) * 2, 0.0);
  out.group.assign(std::size_t(N) * G * 2, 0.0);
  for (std::int32_t r = 0; r < N; ++r) {
    std::vector<std::int32_t> obs;
    for (std::int32_t k = 0; k < n; ++k)
      if (!std::isnan(pr.data[std::size_t(r) + std::size_t(k) * N])) obs.push_back(k);
    const std::size_t c = obs.size();
    const auto grp = [&](std::size_t i) {
      const std::int32_t l = pr.labels[std::size_t(obs[i])];
      return l >= 1 && l <= G ? l - 1 : -1;
    };
    // Vi by Gauss-Jordan on [V | I].
    std::vector<LD> V(c * c), Vi(c * c, 0);
    for (std::size_t i = 0; i < c; ++i) {
      for (std::size_t j = 0; j < c; ++j)
        V[i + j * c] = LD(B) + (i == j ? LD(s) : 0) + (grp(i) >= 0 && grp(i) == grp(j) ? LD(A) : 0);
      Vi[i + i * c] = 1;
    }
    for (std::size_t j = 0; j < c; ++j) {
      const LD piv = V[j + j * c];
      for (std::size_t l = 0; l < c; ++l) V[j + l * c] /= piv, Vi[j + l * c] /= piv;
      for (std::size_t i = 0; i < c; ++i) {
        if (i == j) continue;
        const LD f = V[i + j * c];
        for (std::size_t l = 0; l < c; ++l) V[i + l * c] -= f * V[j + l * c], Vi[i + l * c] -= f * Vi[j + l * c];
      }
    }
    std::vector<LD> e(c), We(c, 0), W1(c, 0);
    for (std::size_t i = 0; i < c; ++i) {
      e[i] = pr.data[std::size_t(r) + std::size_t(obs[i]) * N];
      for (std::int32_t u = 0; u < p; ++u) e[i] -= LD(pr.x(r, obs[i], u)) * LD(pr.beta[std::size_t(u)]);
    }
    for (std::size_t i = 0; i < c; ++i)
      for (std::size_t j = 0; j < c; ++j) We[i] += Vi[i + j * c] * e[j], W1[i] += Vi[i + j * c];
    for (std::int32_t u = 0; u < p; ++u)
      for (std::int32_t v = 0; v < p; ++v)
        for (std::size_t i = 0; i < c; ++i)
          for (std::size_t j = 0; j < c; ++j)
            info[std::size_t(u + v * p)] += LD(pr.x(r, obs[i], u)) * Vi[i + j * c] * LD(pr.x(r, obs[j], v));
    LD sb = 0, s11 = 0;
    for (std::size_t i = 0; i < c; ++i) sb += We[i], s11 += W1[i];
    out.unit[std::size_t(r)] = double(LD(B) * sb);
    out.unit[std::size_t(r) + N] = c ? double(LD(B) - LD(B) * LD(B) * s11) : kNaN;
    for (std::int32_t g = 0; g < G; ++g) {
      LD ga = 0, gg = 0;
      bool seen = false;
      for (std::size_t i = 0; i < c; ++i) {
        if (grp(i) != g) continue;
        seen = true, ga += We[i];
        for (std::size_t j = 0; j < c; ++j)
          if (grp(j) == g) gg += Vi[i + j * c];
      }
      out.group[std::size_t(r) + std::size_t(g) * N] = double(LD(A) * ga);
      out.group[std::size_t(r) + std::size_t(g) * N + std::size_t(N) * G] =
          seen ? double(LD(A) - LD(A) * LD(A) * gg) : kNaN;
    }
  }
  out.info.assign(info.begin(), info.end());
  return out;
}

Result library(const Problem &pr, double s, double A, double B) {
  Result out;
  out.info.assign(std::size_t(pr.p) * pr.p, kNaN);
  out.unit.assign(std::size_t(pr.N) * 2, kNaN);
  out.group.assign(std::size_t(pr.N) * pr.G * 2, kNaN);
  const std::int32_t dims[4] = {pr.N, pr.n, pr.p, pr.per_row ? 1 : 0};
  const double var[3] = {s, A, B};
  fit_effects(pr.data.data(), dims, pr.design.data(), pr.labels.data(), &pr.G, var,
              pr.beta.data(), out.info.data(), out.unit.data(), out.group.data());
  return out;
}

// The largest error of got over [lo, hi) relative to the largest |want| there (elementwise
// relative when elementwise); NaN where exactly one of the two is NaN.
double error(const std::vector<double> &got, const std::vector<double> &want, std::size_t lo,
             std::size_t hi, bool elementwise) {
  double scale = 0, worst = 0;
  for (std::size_t i = lo; i < hi; ++i)
    if (!std::isnan(want[i])) scale = std::max(scale, std::fabs(want[i]));
  for (std::size_t i = lo; i < hi; ++i) {
    if (std::isnan(got[i]) != std::isnan(want[i])) return kNaN;
    if (std::isnan(want[i])) continue;
    const double d = std::fabs(got[i] - want[i]);
    worst = std::max(worst, elementwise ? (want[i] == 0 ? d : d / std::fabs(want[i]))
                                        : (scale > 0 ? d / scale : d));
  }
  return worst;
}

const std::vector<Case> &cases() {
  static const std::vector<Case> c = {
      {"shared", 60, 6, 3, 3, false, 1.0, 0.5, 2.0, 0.2, {}},
      {"per_row", 60, 6, 3, 3, true, 1.3, 0.7, 2.5, 0.3, {}},
      {"many_missing", 80, 5, 2, 2, true, 0.8, 1.5, 0.6, 0.55, {}},
      {"ungrouped_and_empty_group", 50, 7, 3, 4, true, 1.0, 0.9, 1.1, 0.2,
       {1, 0, 2, 2, 5, 1, -3}},
      {"no_grouping", 50, 5, 2, 0, false, 2.0, 0.0, 3.0, 0.2, {}},
      {"large_ratios", 40, 8, 3, 2, false, 1e-3, 1.0, 30.0, 0.25, {}},
      {"large_ratios_per_row", 40, 8, 3, 2, true, 1e-3, 30.0, 1.0, 0.25, {}},
      {"wide", 30, 40, 2, 5, false, 1.0, 0.3, 0.2, 0.1, {}},
      {"no_design", 40, 6, 0, 3, false, 1.0, 0.5, 0.5, 0.2, {}},
      {"zero_variances", 30, 6, 2, 3, true, 1.0, 0.0, 0.0, 0.2, {}},
      {"far_from_zero", 40, 6, 2, 3, false, 1.0, 0.5, 2.0, 0.2, {}, 1e4},
  };
  return c;
}

class Effects : public testing::TestWithParam<Case> {};

TEST_P(Effects, AgreesWithDenseInverse) {
  const Case &c = GetParam();
  const Problem pr = make(c, 0x5eed + std::uint64_t(c.N) * 31 + std::uint64_t(c.n));
  const Result got = library(pr, c.s, c.A, c.B), want = dense(pr, c.s, c.A, c.B);
  const std::size_t N = std::size_t(c.N), NG = N * std::size_t(c.G);
  // The information relative to its diagonal: |error_uv| / sqrt(I_uu I_vv).
  double e_info = 0;
  for (std::int32_t u = 0; u < c.p; ++u)
    for (std::int32_t v = 0; v < c.p; ++v) {
      const std::size_t uv = std::size_t(u + v * c.p);
      const double d = std::sqrt(want.info[std::size_t(u * (c.p + 1))] * want.info[std::size_t(v * (c.p + 1))]);
      const double e = std::fabs(got.info[uv] - want.info[uv]) / d;
      e_info = e < e_info ? e_info : e;  // NaN stays
    }
  const double e_b = error(got.unit, want.unit, 0, N, false);
  const double e_vb = error(got.unit, want.unit, N, 2 * N, true);
  const double e_a = error(got.group, want.group, 0, NG, false);
  const double e_va = error(got.group, want.group, NG, 2 * NG, true);
  std::printf("%-28s information %.1e  b %.1e  var b %.1e  a %.1e  var a %.1e\n", c.name, e_info,
              e_b, e_vb, e_a, e_va);
  EXPECT_LE(e_info, 1e-13);
  EXPECT_LE(e_b, 1e-13);
  EXPECT_LE(e_vb, 1e-13);
  EXPECT_LE(e_a, 1e-13);
  EXPECT_LE(e_va, 1e-13);
  // The information is symmetric to the bit.
  for (std::int32_t u = 0; u < c.p; ++u)
    for (std::int32_t v = 0; v < c.p; ++v)
      EXPECT_EQ(got.info[std::size_t(u + v * c.p)], got.info[std::size_t(v + u * c.p)]);
  // Rows with no cell, and groups a row does not observe: mode 0, variance NaN.
  for (std::size_t r = 0; r < N; ++r) {
    if (std::isnan(want.unit[r + N])) {
      EXPECT_EQ(got.unit[r], 0.0) << "row " << r;
    }
    for (std::size_t g = 0; g < std::size_t(c.G); ++g) {
      if (std::isnan(want.group[r + g * N + NG])) {
        EXPECT_EQ(got.group[r + g * N], 0.0) << "row " << r << ", group " << g + 1;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Effects, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The sizes at the edges: no rows (information 0), n < 0 (NaN), p < 0 (nothing written).
TEST(EffectsSizes, Edges) {
  const double var[3] = {1.0, 0.5, 0.5}, beta[2] = {1.0, 2.0}, design[4] = {1, 1, 0, 1};
  const std::int32_t labels[2] = {1, 2}, G = 2;
  double info[4], unit[4], group[8];
  const double data[4] = {1.0, 2.0, 3.0, 4.0};
  {
    const std::int32_t dims[4] = {0, 2, 2, 0};
    std::fill(info, info + 4, kNaN);
    fit_effects(data, dims, design, labels, &G, var, beta, info, unit, group);
    for (double v : info) EXPECT_EQ(v, 0.0);
  }
  {
    const std::int32_t dims[4] = {2, -1, 2, 0};
    std::fill(info, info + 4, 0.0), std::fill(unit, unit + 4, 0.0), std::fill(group, group + 8, 0.0);
    fit_effects(data, dims, design, labels, &G, var, beta, info, unit, group);
    for (double v : info) EXPECT_TRUE(std::isnan(v));
    for (double v : unit) EXPECT_TRUE(std::isnan(v));
    for (double v : group) EXPECT_TRUE(std::isnan(v));
  }
  {
    const std::int32_t dims[4] = {2, 2, -1, 0};
    std::fill(unit, unit + 4, 7.0);
    fit_effects(data, dims, design, labels, &G, var, beta, info, unit, group);
    for (double v : unit) EXPECT_EQ(v, 7.0);
  }
}

}  // namespace

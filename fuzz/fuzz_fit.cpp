// fit on arbitrary sizes (N from -2 to 30, n from -2 to 12, p from -2 to 3, M from -2 to 4,
// G_m from -2 to 6), labels, designs and data (a cell missing one time in eight, otherwise any
// double, specials included), ML or REML: no crash, no hang (libFuzzer's -timeout), exactly the
// M x (13 + p) table written (nothing for M <= 0 or p < 0), canaries intact, inputs untouched,
// and the table consistent with itself: converged is 0 or 1; a converged grouping has finite
// estimates with s > 0, A >= 0, B >= 0, AIC and BIC from its loglik and npar; a failed one has
// NaN estimates; nobs is the number of observed cells; iterations within the cap. Where the
// inputs and estimates are moderate (cells and design within 1e-6..1e6 in magnitude or 0, ratios
// A/s and B/s at most 1e8), the loglik is the dense long-double criterion at the estimates
// (tests/fit/dense.h) within 1e-10 + 1e-15 (1 + n (A + B)/s) kappa relative (the closed forms'
// accuracy, amplified by GLS for a design of condition number kappa on the observed cells),
// and no neighbour (each component by 0.1%) is better by more than the loose convergence bound
// 1e-7.
// Then two copies of the data that are the same problem, each fitted and checked as above:
// - scaled by k = +-2^e (|e| <= 600), where every cell's product is exact and within
//   2^-450..2^450: the fit of k x is the fit of x, variances times
//   k^2, beta times k, loglik less dof log|k| (dof = nobs, or nobs - p under REML), converged
//   the same, all to 1e-12 (the arithmetic runs on the same scaled numbers), where the
//   variances are within 2^-1000..2^1000 in both units;
// - shifted along a column of the design, x_ik + c F_k,col (|c| up to 2^53), where every cell's
//   sum is exact: where both converged, logliks within 1e-7 of 1 + |-2 log L| (each search's
//   loose bound, -2 log L sized on the data in units of their spread), and a converged copy's
//   variances are a maximum of the original's dense criterion as above; where the original
//   converged with ratios A/s, B/s at most 1e4 and a residual far above the copy's cells'
//   rounding (s dof >= 2^-80 sum x^2), the copy is a fit, not NaN.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "fit/dense.h"
#include "fuzz_common.h"
#include "korval.h"

namespace {

struct FitCall {
  std::int32_t dims[3] = {0, 0, 0};
  std::int32_t M = 0, reml = 0;
  fuzz::Array<double> data, design;
  fuzz::Array<std::int32_t> labels, ngroups;
  // The copies: a shift c along design column shift_col, a scale factor k.
  double shift = 0.0, scale = 1.0;
  std::int32_t shift_col = 0;
  std::size_t cells() const {
    return M > 0 && dims[2] >= 0 ? std::size_t(M) * std::size_t(KORVAL_FIT_COLUMNS + dims[2]) : 0;
  }
};

FitCall decode(fuzz::Bytes &in) {
  FitCall c;
  c.dims[0] = in.in(-2, 30);
  c.dims[1] = in.in(-2, 12);
  c.dims[2] = in.in(-2, 3);
  c.M = in.in(-2, 4);
  c.reml = in.in(0, 2) - (in.byte() == 255 ? 7 : 0);
  const std::size_t groupings = std::size_t(c.M > 0 ? c.M : 0);
  const std::size_t cols = std::size_t(c.dims[1] > 0 ? c.dims[1] : 0);
  const std::size_t rows = std::size_t(c.dims[0] > 0 ? c.dims[0] : 0);
  const std::size_t p = std::size_t(c.dims[2] > 0 ? c.dims[2] : 0);
  c.ngroups.resize(groupings);
  for (std::int32_t &G : c.ngroups) G = in.in(-2, 6);
  c.labels.resize(groupings * cols);
  for (std::size_t m = 0; m < groupings; ++m)
    for (std::size_t k = 0; k < cols; ++k) c.labels[m + k * groupings] = in.label(c.ngroups[m]);
  // The design: an intercept column when the byte says so, else any values.
  c.design.resize(cols * p);
  for (std::size_t col = 0; col < p; ++col) {
    const bool intercept = in.byte() < 128;
    for (std::size_t k = 0; k < cols; ++k) c.design[k + col * cols] = intercept ? 1.0 : in.value();
  }
  c.data.resize(rows * cols);
  for (double &x : c.data)
    x = in.byte() < 32 ? std::numeric_limits<double>::quiet_NaN() : in.value();
  c.shift = std::ldexp(1.0 + in.in(0, 15) / 16.0, in.in(0, 52)) * (in.byte() < 128 ? 1.0 : -1.0);
  c.shift_col = p > 0 ? in.in(0, int(p) - 1) : 0;
  c.scale = std::ldexp(in.byte() < 128 ? 1.0 : -1.0, 5 * (in.in(0, 240) - 120));
  return c;
}

bool moderate(double x) { return x == 0.0 || (std::fabs(x) >= 1e-6 && std::fabs(x) <= 1e6); }

// The converged grouping m against the dense criterion, where everything is moderate.
// who: the fit the estimates are of ("the fit" or "a shifted copy's").
void check_dense(const FitCall &c, std::int32_t m, const double *t, const char *who = "the fit") {
  const std::int32_t N = c.dims[0], n = c.dims[1], p = c.dims[2], M = c.M;
  for (std::size_t e = 0; e < c.data.size(); ++e)
    if (!std::isnan(c.data[e]) && !moderate(c.data[e])) return;
  for (std::size_t e = 0; e < c.design.size(); ++e)
    if (!moderate(c.design[e])) return;
  const auto at = [&](int col) { return t[std::size_t(m) + std::size_t(col) * std::size_t(M)]; };
  const double ll = at(0), s = at(1), A = at(2), B = at(3);
  if (!(A <= 1e8 * s && B <= 1e8 * s)) return;
  const bool reml = c.reml != 0;
  const long double want = fit_dense::loglik(c.data.data(), N, n, c.design.data(), p,
                                             c.labels.data() + m, M, c.ngroups[std::size_t(m)],
                                             s, A, B, reml);
  if (std::isnan(static_cast<double>(want))) return;
  const double w = static_cast<double>(want);
  // The design's condition on the observed cells, from the Cholesky factor of sum F_k F_k^T.
  double kappa = 1.0;
  if (p > 0) {
    std::vector<long double> S(std::size_t(p) * std::size_t(p), 0.0L);
    for (std::int32_t k = 0; k < n; ++k) {
      long double cnt = 0;
      for (std::int32_t i = 0; i < N; ++i) cnt += !std::isnan(c.data[std::size_t(i) + std::size_t(k) * std::size_t(N)]);
      for (std::int32_t a = 0; a < p; ++a)
        for (std::int32_t b = 0; b < p; ++b)
          S[std::size_t(a + b * p)] += cnt * c.design[std::size_t(k + a * n)] * c.design[std::size_t(k + b * n)];
    }
    long double lo = 1e300L, hi = 0;
    for (std::int32_t j = 0; j < p; ++j) {
      long double d = S[std::size_t(j + j * p)];
      for (std::int32_t k = 0; k < j; ++k) d -= S[std::size_t(j + k * p)] * S[std::size_t(j + k * p)];
      if (!(d > 0)) return;
      d = std::sqrt(d);
      S[std::size_t(j + j * p)] = d;
      lo = std::min(lo, d), hi = std::max(hi, d);
      for (std::int32_t r = j + 1; r < p; ++r) {
        long double v = S[std::size_t(r + j * p)];
        for (std::int32_t k = 0; k < j; ++k) v -= S[std::size_t(r + k * p)] * S[std::size_t(j + k * p)];
        S[std::size_t(r + j * p)] = v / d;
      }
    }
    kappa = static_cast<double>((hi / lo) * (hi / lo));
  }
  const double tol = 1e-10 + 1e-15 * (1.0 + n * ((A + B) / s)) * kappa;
  if (std::fabs(ll - w) > tol * std::max(1.0, std::fabs(w)))
  {
    std::fprintf(stderr, "%s:\n", who);
    fuzz::fail("loglik is not the dense criterion at the estimates", std::size_t(m), ll, w);
  }
  const double x0[3] = {s, A, B};
  for (int k = 0; k < 3; ++k)
    for (double sign : {1.0, -1.0}) {
      double x[3] = {s, A, B};
      if (x[k] == 0.0 && k > 0) continue;  // a component at 0 or not fitted
      x[k] = x0[k] * (1.0 + sign * 1e-3);
      const double v = static_cast<double>(fit_dense::loglik(
          c.data.data(), N, n, c.design.data(), p, c.labels.data() + m, M,
          c.ngroups[std::size_t(m)], x[0], x[1], x[2], reml));
      if (v > w + 1e-7 * (1.0 + std::fabs(w))) {
        std::fprintf(stderr, "%s:\n", who);
        fuzz::fail("a neighbour of the estimates is better", std::size_t(m), v, w);
      }
    }
}

void check(const fuzz::Guarded &got, const FitCall &c) {
  const std::int32_t N = c.dims[0], n = c.dims[1], p = c.dims[2], M = c.M;
  if (M <= 0 || p < 0) return;
  const double *t = got.data();
  const auto at = [&](std::int32_t m, int col) {
    return t[std::size_t(m) + std::size_t(col) * std::size_t(M)];
  };
  for (std::size_t e = 0; e < got.cells(); ++e)
    if (t[e] == 12345.678) fuzz::fail("an element of the table left unwritten", e, t[e], 0.0);
  if (n < 0) {
    fuzz::check_all_nan(t, got.cells(), "n < 0: every element NaN");
    return;
  }
  double nobs = 0;
  for (std::int32_t i = 0; i < (N > 0 ? N : 0); ++i)
    for (std::int32_t k = 0; k < n; ++k)
      nobs += !std::isnan(c.data[std::size_t(i) + std::size_t(k) * std::size_t(N)]);
  for (std::int32_t m = 0; m < M; ++m) {
    const double conv = at(m, 10), it = at(m, 11);
    if (std::isnan(at(m, 12)) && std::isnan(conv)) continue;  // scratch not had: all NaN
    if (conv != 0.0 && conv != 1.0) fuzz::fail("converged is neither 0 nor 1", std::size_t(m), conv, 0.0);
    if (!(it >= 0.0 && it <= 200.0)) fuzz::fail("iterations outside 0..200", std::size_t(m), it, 200.0);
    if (at(m, 12) != nobs) fuzz::fail("nobs is not the observed cells", std::size_t(m), at(m, 12), nobs);
    const double ll = at(m, 0), s = at(m, 1), A = at(m, 2), B = at(m, 3), npar = at(m, 7);
    if (conv == 1.0) {
      if (!(std::isfinite(ll) && s > 0.0 && std::isfinite(s) && A >= 0.0 && std::isfinite(A) &&
            B >= 0.0 && std::isfinite(B)))
        fuzz::fail("a converged fit with an estimate out of range", std::size_t(m), s, ll);
      for (std::int32_t c2 = 0; c2 < p; ++c2)
        if (!std::isfinite(at(m, 13 + c2))) fuzz::fail("a converged fit with beta not finite", std::size_t(m), at(m, 13 + c2), 0.0);
      if (!(npar >= 1.0 + p && npar <= 3.0 + p)) fuzz::fail("npar out of range", std::size_t(m), npar, 0.0);
      if (fuzz::bits(at(m, 8)) != fuzz::bits(-2.0 * ll + 2.0 * npar))
        fuzz::fail("AIC is not -2 loglik + 2 npar", std::size_t(m), at(m, 8), -2.0 * ll + 2.0 * npar);
      const double bic = -2.0 * ll + npar * std::log(nobs);
      if (fuzz::bits(at(m, 9)) != fuzz::bits(bic)) fuzz::fail("BIC is not -2 loglik + npar log nobs", std::size_t(m), at(m, 9), bic);
      check_dense(c, m, t);
    } else if (!std::isnan(ll) && !(conv == 0.0 && std::isfinite(ll))) {
      fuzz::fail("a failed fit with a loglik that is neither NaN nor finite", std::size_t(m), ll, 0.0);
    }
  }
}

// The fit of a copy of c's data, checked as c's is; the table into out.
void fit_copy(const FitCall &copy, std::vector<double> &out) {
  fuzz::Guarded got(copy.cells());
  fit(copy.data.data(), copy.dims, copy.design.data(), copy.labels.data(), &copy.M,
      copy.ngroups.data(), &copy.reml, got.data());
  got.check_guards("fit wrote outside its table (a copy of the data)");
  check(got, copy);
  out.assign(got.data(), got.data() + got.cells());
}

bool moderate_data(const FitCall &c) {
  for (std::size_t e = 0; e < c.data.size(); ++e)
    if (!std::isnan(c.data[e]) && !moderate(c.data[e])) return false;
  for (std::size_t e = 0; e < c.design.size(); ++e)
    if (!moderate(c.design[e])) return false;
  return true;
}

// k x for k = c.scale, where every product is exact and within 2^-450..2^450 (so that the fit's
// power-of-two scale is not clamped): the same fit in other units, to 1e-12, for the groupings
// whose variances lie within 2^-1000..2^1000 in both units.
void check_scaled(const FitCall &c, const double *t) {
  const std::int32_t M = c.M, p = c.dims[2];
  const double k = c.scale;
  FitCall copy = c;
  for (double &x : copy.data) {
    if (std::isnan(x) || x == 0.0) continue;
    const double y = x * k, ay = std::fabs(y);
    if (!std::isfinite(y) || ay < 0x1p-450 || ay > 0x1p450 || std::fabs(x) < 0x1p-450 ||
        std::fabs(x) > 0x1p450)
      return;
    x = y;
  }
  std::vector<double> u;
  fit_copy(copy, u);
  const auto at = [&](const double *tab, std::int32_t m, int col) {
    return tab[std::size_t(m) + std::size_t(col) * std::size_t(M)];
  };
  const auto near = [](double got, double want, double tol) {
    return (std::isnan(got) && std::isnan(want)) || std::fabs(got - want) <= tol;
  };
  // Estimates in range, in both units (else one of the fits may rightly fail where the other
  // does not).
  const auto in_range = [](double v) {
    return std::isnan(v) || v == 0.0 || (std::fabs(v) >= 0x1p-1000 && std::fabs(v) <= 0x1p1000);
  };
  for (std::int32_t m = 0; m < M; ++m) {
    bool ok = true;
    for (int col = 1; col <= 6; ++col)
      ok = ok && in_range(at(t, m, col)) && in_range(at(t, m, col) * k * k);
    if (!ok) continue;
    if (!fuzz::same(at(t, m, 10), at(u.data(), m, 10)))
      fuzz::fail("converged changed with the data's units", std::size_t(m), at(u.data(), m, 10), at(t, m, 10));
    const double dof = at(t, m, 12) - (c.reml != 0 ? p : 0);
    const double ll = at(t, m, 0), ll_k = at(u.data(), m, 0) + dof * std::log(std::fabs(k));
    if (!near(ll_k, ll, 1e-12 * (1.0 + std::fabs(ll) + dof * std::fabs(std::log(std::fabs(k))))))
      fuzz::fail("loglik of k x is not loglik of x less dof log|k|", std::size_t(m), ll_k, ll);
    for (int col : {1, 2, 3, 4, 5, 6}) {
      const double want = at(t, m, col), got = at(u.data(), m, col) / k / k;
      if (!near(got, want, 1e-12 * std::fabs(want)))
        fuzz::fail("a variance or its se of k x is not k^2 times that of x", std::size_t(m), got, want);
    }
    for (std::int32_t b = 0; b < p; ++b) {
      const double want = at(t, m, 13 + b), got = at(u.data(), m, 13 + b) / k;
      if (!near(got, want, 1e-12 * std::fabs(want) + 1e-300))
        fuzz::fail("beta of k x is not k times that of x", std::size_t(m), got, want);
    }
  }
}

// x + c F_col, where every sum is exact: the same fit, beta_col moved by c.
void check_shifted(const FitCall &c, const double *t) {
  const std::int32_t N = c.dims[0], n = c.dims[1], p = c.dims[2], M = c.M;
  if (p <= 0 || N <= 0 || n <= 0) return;
  const double sh = c.shift;
  FitCall copy = c;
  long double raw = 0.0L;
  for (std::int32_t k = 0; k < n; ++k) {
    const double f = c.design[std::size_t(k) + std::size_t(c.shift_col) * std::size_t(n)];
    const double cf = sh * f;
    if (!std::isfinite(cf) || std::fma(sh, f, -cf) != 0.0) return;
    for (std::int32_t i = 0; i < N; ++i) {
      double &x = copy.data[std::size_t(i) + std::size_t(k) * std::size_t(N)];
      if (std::isnan(x)) continue;
      const double y = x + cf, bb = y - x;
      if (!std::isfinite(y) || (x - (y - bb)) + (cf - bb) != 0.0) return;
      x = y;
      raw += static_cast<long double>(y) * y;
    }
  }
  std::vector<double> u;
  fit_copy(copy, u);
  const bool mod = moderate_data(c);
  for (std::int32_t m = 0; m < M; ++m) {
    const auto at = [&](const double *tab, int col) {
      return tab[std::size_t(m) + std::size_t(col) * std::size_t(M)];
    };
    const double ll = at(t, 0), s = at(t, 1), A = at(t, 2), B = at(t, 3);
    const double dof = at(t, 12) - (c.reml != 0 ? p : 0);
    const bool conv = at(t, 10) == 1.0, conv_c = at(u.data(), 10) == 1.0;
    if (conv && conv_c) {
      const double size = 1.0 + 2.0 * std::fabs(ll) + dof * (2.0 + std::fabs(std::log(s + A + B)));
      if (!(std::fabs(at(u.data(), 0) - ll) <= 1e-7 * size))
        fuzz::fail("loglik changed with a shift along the design", std::size_t(m), at(u.data(), 0), ll);
    }
    if (conv_c && mod) check_dense(c, m, u.data(), "a shifted copy's");
    // (Ratios up to 1e4 only: past them a local maximum may sit beside the supremum at s -> 0,
    // and a copy's search may rightly run to that one and fail.)
    if (conv && mod && A <= 1e4 * s && B <= 1e4 * s &&
        static_cast<long double>(s) * dof >= 0x1p-80L * raw && std::isnan(at(u.data(), 1)))
      fuzz::fail("an exact shift along the design lost the fit", std::size_t(m), at(u.data(), 1), s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  fuzz::Bytes in(bytes, size);
  const FitCall c = decode(in);
  const FitCall before = c;
  fuzz::Guarded got(c.cells());
  fit(c.data.data(), c.dims, c.design.data(), c.labels.data(), &c.M, c.ngroups.data(), &c.reml,
      got.data());
  got.check_guards("fit wrote outside its table");
  check(got, c);
  if (c.M > 0 && c.dims[2] >= 0 && c.dims[1] >= 0) {
    check_scaled(c, got.data());
    check_shifted(c, got.data());
  }
  fuzz::check_unchanged(c.data, before.data, "fit modified data");
  fuzz::check_unchanged(c.design, before.design, "fit modified design");
  fuzz::check_unchanged(c.labels, before.labels, "fit modified labels");
  fuzz::check_unchanged(c.ngroups, before.ngroups, "fit modified ngroups");
  return 0;
}

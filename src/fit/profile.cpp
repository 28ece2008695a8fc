// fit_stats_profile and fit_stats_confint: the profile of fit's log-likelihood in one parameter
// (s, A, B or a fixed effect beta_j held at given values, the others maximised), and the
// profile-likelihood confidence intervals that invert it, from a set of sufficient statistics.
//
// Method: a variance component held fixed leaves -2 log L (beta profiled out by GLS, the
// criterion `full` of criterion.cpp; REML: the restricted criterion) to be minimised over the
// two others, by a projected Newton method on its analytic gradient and Hessian in (log s, A, B)
// (s > 0 free on the log scale; A, B >= 0, one at 0 whose gradient points outwards held there,
// a Hessian that is not positive definite shifted, steps capped and halved until the
// criterion decreases), started from the estimates of the fit or from the previous point.
// A fixed effect held at b is a fit with the offset F_j b and the design without column j: the
// sums of a set are about its origin o, and those of x - F_j b about o - F_j b are the same
// numbers, so the offset fit is fit's own minimiser (minimise.cpp) on a copy of the set whose
// origin is moved (the data enter through the set alone; o - F_j b rounds once, 2^-53 of the
// data's level). The intervals are lme4's profile intervals: the model is fitted by maximum
// likelihood (a REML fit's interval is that of the ML fit, as lme4 refits it), and for each
// parameter on the scale sqrt(s), sqrt(A), sqrt(B), beta_j the signed root
// zeta(x) = sign(x - xhat) sqrt(D(x) - D(xhat)) of the profiled deviance D is solved for
// zeta = -z and +z, z = qnorm((1 + level) / 2): a bracket is stepped out from the estimate (the
// first step the probe's quadratic guess, then doubled), then closed by the Illinois variant of
// regula falsi (zeta is nearly linear in x) to 1e-10 of the parameter's scale.
// Special cases: a standard deviation whose profile does not reach -z before 0 has lower end 0
// (lme4's 0); no crossing within 60 doublings of the step, a held point whose minimum fails, a
// component the grouping does not fit (fit's identifiability rules) or a fit that fails: NaN.
// fit_stats_profile: a value that is not finite, a variance below 0 (s at most 0), and a fixed
// effect under REML (the restricted criterion does not depend on beta) give a row of NaN with
// converged 0. level outside (0, 1): every interval NaN.
// Accuracy: each held minimum to a Newton decrement of 1e-13 of 1 + |-2 log L|, so D to about
// 1e-12 relative; the interval ends to about 1e-9 of the parameter's scale.
// Cost: per held point O(P^2 + P p^2 + p^3) per class and Newton step (about 5 steps from a
// warm start), independent of the rows; per interval end about 10 points (ends of beta: each
// point also re-centres the set copy, O(the set's length (1 + p))); scratch about three times
// the set's length plus a copy of it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/offsets.h"
#include "common/scratch.h"
#include "fit/criterion.h"
#include "fit/dual.h"
#include "fit/minimise.h"
#include "fit/problem.h"
#include "fit/stats.h"
#include "korval.h"

namespace korval {
namespace fit_detail {
namespace {

// A Problem laid out in its own scratch (fit's layout), on the set given and a design of p
// columns.
struct Space {
  Scratch scratch;
  Problem pr;
};

bool build(Space &sp, const double *set, index_t n, index_t p, const double *design, bool reml) {
  return lay_out(set, n, p, design, reml, sp.scratch, sp.pr);
}

// A fit of one grouping: the estimates on the scaled data (s, A, B; beta in the data's units),
// the deviance -2 log L in the data's units, which ratios are fitted.
struct Fitted {
  double x[3] = {kNaN, kNaN, kNaN};
  double dev = kNaN;
  double *beta = nullptr;  // p values, the data's units (the Problem's row_y, overwritten)
  bool a_free = false, b_free = false, ok = false, converged = false;
  int iterations = 0;
  double npar = kNaN;
};

// -2 log L in the data's units from the criterion on the scaled data.
double unscaled(const Problem &pr, double f) {
  return f + 2.0 * dof(pr) * std::log(pr.scale);
}

// fit's estimates of grouping m on a centred Problem (prepare is called here).
Fitted fit_one(Problem &pr, const std::int32_t *labels, index_t M, index_t m, std::int32_t G) {
  Fitted out;
  const unsigned flags = prepare(pr, labels, M, m, G);
  free_ratios(flags, out.a_free, out.b_free);
  out.npar = static_cast<double>(pr.p + 1 + out.a_free + out.b_free);
  if (!pr.design_ok || pr.nobs <= pr.p || pr.nobs == 0) return out;
  const Outcome o = minimise(pr, out.a_free, out.b_free);
  out.iterations = o.iterations;
  if (!o.ok) return out;
  double rss = 0.0;
  double *const beta = pr.row_y;
  const Dual<2> f = profiled(pr, constant<2>(o.a), constant<2>(o.b), beta, &rss);
  if (!std::isfinite(f.v)) return out;
  const double s = rss / dof(pr);
  out.x[0] = s, out.x[1] = o.a * s, out.x[2] = o.b * s;
  out.dev = unscaled(pr, f.v);
  for (index_t c = 0; c < pr.p; ++c) beta[c] = pr.beta0[c] + beta[c] * pr.scale;
  out.beta = beta;
  out.ok = std::isfinite(out.dev) && s > 0.0;
  out.converged = o.converged;
  return out;
}

// The minimum of -2 log L with component c (0 s, 1 A, 2 B; scaled) held at value.
struct Held {
  double x[3] = {kNaN, kNaN, kNaN};
  double f = kNaN;  // scaled data
  int iterations = 0;
  bool ok = false, converged = false;
};

Held hold_variance(const Problem &pr, int c, double value, const bool fitted[3],
                   const double start[3]) {
  Held out;
  double x[3] = {start[0], start[1], start[2]};
  x[c] = value;
  for (int k = 1; k < 3; ++k)
    if (!fitted[k]) x[k] = 0.0;
  for (int k = 1; k < 3; ++k)
    if (k != c && !(x[k] >= 0.0)) x[k] = 0.0;
  if (c != 0 && !(x[0] > 0.0)) return out;
  bool var[3];
  for (int k = 0; k < 3; ++k) var[k] = k != c && fitted[k];
  Dual<3> h = full(pr, x[0], x[1], x[2]);
  if (!std::isfinite(h.v)) return out;
  for (int it = 1; it <= kMaxIterations; ++it) {
    out.iterations = it;
    // The gradient and Hessian in (log s, A, B).
    double g[3], H[3][3];
    for (int i = 0; i < 3; ++i) {
      const double ji = i == 0 ? x[0] : 1.0;
      g[i] = ji * h.g[i];
      for (int j = 0; j < 3; ++j) H[i][j] = ji * (j == 0 ? x[0] : 1.0) * h.h[i][j];
    }
    H[0][0] += x[0] * h.g[0];
    // The free set: the variables not held at 0 by an outward gradient.
    int idx[2], k = 0;
    for (int i = 0; i < 3; ++i)
      if (var[i] && !(i > 0 && x[i] <= 0.0 && g[i] >= 0.0)) idx[k++] = i;
    double step[3] = {0.0, 0.0, 0.0};
    double decrement = 0.0;
    if (k > 0) {
      double a00 = H[idx[0]][idx[0]], a01 = k == 2 ? H[idx[0]][idx[1]] : 0.0;
      double a11 = k == 2 ? H[idx[1]][idx[1]] : 1.0;
      const double tr = a00 + a11, det = a00 * a11 - a01 * a01;
      const double disc = std::sqrt(std::max(0.0, 0.25 * tr * tr - det));
      const double lmin = 0.5 * tr - disc, lmax = 0.5 * tr + disc;
      if (!(lmin > 1e-10 * std::fabs(lmax))) {
        const double shift = std::fabs(lmin) + 1e-6 * std::fabs(lmax) + 1e-12;
        a00 += shift, a11 += shift;
      }
      const double g0 = g[idx[0]], g1 = k == 2 ? g[idx[1]] : 0.0;
      const double dt = a00 * a11 - a01 * a01;
      step[idx[0]] = -(a11 * g0 - a01 * g1) / dt;
      if (k == 2) step[idx[1]] = -(a00 * g1 - a01 * g0) / dt;
      for (int i = 0; i < k; ++i) decrement -= g[idx[i]] * step[idx[i]];
    }
    if (!std::isfinite(decrement)) return out;
    const double scale = 1.0 + std::fabs(h.v);
    if (decrement <= 1e-13 * scale) {
      out.converged = true;
      break;
    }
    // Caps: log s moves by at most 3, A and B grow at most to 10x + 1.
    double t = 1.0;
    if (std::fabs(step[0]) > 3.0) t = 3.0 / std::fabs(step[0]);
    for (int i = 1; i < 3; ++i)
      if (step[i] > 0.0) t = std::min(t, (9.0 * x[i] + 1.0) / step[i]);
    bool moved = false;
    for (int half = 0; half < 60; ++half, t *= 0.5) {
      double y[3] = {x[0] * std::exp(t * step[0]), std::max(0.0, x[1] + t * step[1]),
                     std::max(0.0, x[2] + t * step[2])};
      if (y[0] == x[0] && y[1] == x[1] && y[2] == x[2]) break;
      const Dual<3> hy = full(pr, y[0], y[1], y[2]);
      double lin = g[0] * std::log(y[0] / x[0]);
      for (int i = 1; i < 3; ++i) lin += g[i] * (y[i] - x[i]);
      if (hy.v <= h.v + 1e-4 * std::min(lin, 0.0) && hy.v < h.v + 1e-15 * scale) {
        for (int i = 0; i < 3; ++i) x[i] = y[i];
        h = hy;
        moved = true;
        break;
      }
    }
    if (!moved) {
      out.converged = decrement <= 1e-7 * scale;
      break;
    }
  }
  for (int i = 0; i < 3; ++i) out.x[i] = x[i];
  out.f = h.v;
  out.ok = std::isfinite(h.v);
  return out;
}

// A fit with beta_j held: the set copied with its origin movable, the design without column j.
struct Offset {
  Space sp;
  Scratch own;      // the set's copy, then the reduced design
  double *set = nullptr, *design = nullptr;
  const double *origin = nullptr, *full_design = nullptr;
  index_t n = 0, p = 0, j = -1;
};

bool build_offset(Offset &of, const double *set, index_t n, index_t p, const double *design,
                  index_t j) {
  const std::size_t len = static_cast<std::size_t>(set[stats_detail::kLengthAt]);
  std::size_t dlen = 0, total = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(n), static_cast<std::size_t>(p - 1), &dlen) ||
      __builtin_add_overflow(len, dlen, &total) || !of.own.allocate(total))
    return false;
  of.set = of.own.get();
  std::memcpy(of.set, set, len * sizeof(double));
  of.design = of.set + len;
  for (index_t c = 0, cc = 0; c < p; ++c) {
    if (c == j) continue;
    std::memcpy(of.design + cc * n, design + c * n, static_cast<std::size_t>(n) * sizeof(double));
    ++cc;
  }
  of.origin = set + stats_detail::kHeader;
  of.full_design = design;
  of.n = n, of.p = p, of.j = j;
  return build(of.sp, of.set, n, p - 1, of.design, false);
}

// The ML fit of grouping m with beta_j held at b; beta (p values) written when given.
Fitted hold_beta(Offset &of, double b, const std::int32_t *labels, index_t M, index_t m,
                 std::int32_t G, double *beta) {
  const index_t n = of.n;
  for (index_t k = 0; k < n; ++k)
    of.set[stats_detail::kHeader + k] = of.origin[k] - of.full_design[k + of.j * n] * b;
  Problem &pr = of.sp.pr;
  pr.design_ok = true;
  centre(pr);
  Fitted f = fit_one(pr, labels, M, m, G);
  if (beta && f.ok)
    for (index_t c = 0, cc = 0; c < of.p; ++c) beta[c] = c == of.j ? b : f.beta[cc++];
  return f;
}

// The standard normal quantile: a rational start refined by Newton steps on erfc.
double qnorm(double p) {
  if (!(p > 0.0 && p < 1.0)) return kNaN;
  // Acklam's rational approximation (about 1e-9 relative), then Newton on the exact CDF.
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                             -2.759285104469687e+02, 1.383577518672690e+02,
                             -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                             -1.556989798598866e+02, 6.680131188771972e+01,
                             -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                             -2.400758277161838e+00, -2.549732539343734e+00,
                             4.374664141464968e+00, 2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                             2.445134137142996e+00, 3.754408661907416e+00};
  double x;
  if (p < 0.02425) {
    const double q = std::sqrt(-2.0 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  } else if (p > 1.0 - 0.02425) {
    const double q = std::sqrt(-2.0 * std::log1p(-p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  } else {
    const double q = p - 0.5, r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  for (int it = 0; it < 3; ++it) {
    // Phi(x) - p, with the tail that keeps it accurate.
    const double e = x < 0.0 ? 0.5 * std::erfc(-x / std::sqrt(2.0)) - p
                             : (1.0 - p) - 0.5 * std::erfc(x / std::sqrt(2.0));
    const double dens = std::exp(-0.5 * x * x) / 2.5066282746310002;
    x -= e / dens;
  }
  return x;
}

// Solves zeta(x) = t (t != 0) on the side sign(t) of xhat, by a bracket stepped out from xhat
// by h, 2h, 4h, ... then Illinois regula falsi. floor0: x >= 0 (a standard deviation), the
// end 0 when zeta(0) does not reach t. NaN when zeta is NaN or the bracket is not found.
template <class Zeta>
double invert(Zeta &&zeta, double xhat, double t, double h, bool floor0) {
  const double dir = t > 0.0 ? 1.0 : -1.0;
  if (!(h > 0.0) || !std::isfinite(h)) return kNaN;
  double a = xhat, fa = -t, b = xhat, fb = -t;
  const double tol = 1e-10 * (std::fabs(xhat) + h);
  bool found = false;
  for (int k = 0; k < 60 && !found; ++k, h *= 2.0) {
    b = xhat + dir * h;
    const bool at0 = floor0 && b <= 0.0;
    if (at0) b = 0.0;
    const double z = zeta(b);
    if (std::isnan(z)) return kNaN;
    fb = z - t;
    if (dir * fb >= 0.0) {
      found = true;
      break;
    }
    if (at0) return 0.0;
    a = b, fa = fb;
  }
  if (!found) return kNaN;
  for (int it = 0; it < 200 && std::fabs(b - a) > tol; ++it) {
    double x = b - fb * (b - a) / (fb - fa);
    const double lo = std::min(a, b), hi = std::max(a, b);
    if (!(x > lo && x < hi)) x = 0.5 * (a + b);
    const double z = zeta(x);
    if (std::isnan(z)) return kNaN;
    const double fx = z - t;
    if (fx == 0.0) return x;
    if ((fx > 0.0) != (fb > 0.0)) {
      a = b, fa = fb;
    } else {
      fa *= 0.5;
    }
    b = x, fb = fx;
  }
  return std::fabs(fa) < std::fabs(fb) ? a : b;
}

struct Call {
  const double *set;
  index_t n, p;
  const double *design;
  const std::int32_t *labels;
  index_t M;
  const std::int32_t *ngroups;
};

void profile_grouping(const Call &cl, Space &sp, Offset *of, bool reml, int which,
                      const double *values, index_t K, index_t m, double *tmp, double *out) {
  Problem &pr = sp.pr;
  const index_t p = cl.p, MK = cl.M * K;
  const Fitted ft = fit_one(pr, cl.labels, cl.M, m, cl.ngroups[m]);
  const double sc2 = pr.scale * pr.scale;
  const bool fitted[3] = {true, ft.a_free, ft.b_free};
  double start[3] = {ft.x[0], ft.x[1], ft.x[2]};
  for (index_t k = 0; k < K; ++k) {
    const index_t row = m + k * cl.M;
    const auto put = [&](int c, double v) { out[row + static_cast<index_t>(c) * MK] = v; };
    for (index_t c = 0; c < kBeta + p; ++c) out[row + c * MK] = kNaN;
    put(kConverged, 0.0);
    put(kIterations, 0.0);
    put(kNobs, static_cast<double>(pr.nobs));
    const double v = values[k];
    if (!ft.ok || !std::isfinite(v)) continue;
    if (which < 3) {
      if (!fitted[which] || (which == 0 ? !(v > 0.0) : !(v >= 0.0))) continue;
      const Held hd = hold_variance(pr, which, v / sc2, fitted, start);
      put(kIterations, hd.iterations);
      if (!hd.ok) continue;
      for (int i = 0; i < 3; ++i) start[i] = hd.x[i];
      // beta at the held point: the GLS coefficients in the ratios there.
      double *const beta = pr.row_y;
      const Dual<2> f = profiled(pr, constant<2>(hd.x[1] / hd.x[0]),
                                 constant<2>(hd.x[2] / hd.x[0]), beta, nullptr);
      if (!std::isfinite(f.v)) continue;
      const double loglik = -0.5 * unscaled(pr, hd.f);
      put(kLoglik, loglik);
      put(kRowvar, hd.x[0] * sc2);
      put(kGroupvar, which == 1 ? v : hd.x[1] * sc2);
      put(kCommonvar, which == 2 ? v : hd.x[2] * sc2);
      put(kNpar, ft.npar - 1.0);
      put(kConverged, hd.converged ? 1.0 : 0.0);
      for (index_t c = 0; c < p; ++c) put(kBeta + static_cast<int>(c), pr.beta0[c] + beta[c] * pr.scale);
    } else {
      if (reml || of == nullptr) continue;
      double *const beta = tmp;
      const Fitted hb = hold_beta(*of, v, cl.labels, cl.M, m, cl.ngroups[m], beta);
      put(kIterations, hb.iterations);
      if (!hb.ok) continue;
      const double s2 = of->sp.pr.scale * of->sp.pr.scale;
      put(kLoglik, -0.5 * hb.dev);
      put(kRowvar, hb.x[0] * s2);
      put(kGroupvar, hb.x[1] * s2);
      put(kCommonvar, hb.x[2] * s2);
      put(kNpar, ft.npar - 1.0);
      put(kConverged, hb.converged ? 1.0 : 0.0);
      for (index_t c = 0; c < p; ++c) put(kBeta + static_cast<int>(c), beta[c]);
    }
  }
}

// Ends e0 .. e1 - 1 of grouping m (end e: parameter e / 2, lower when e is even), each computed
// alone from the fit (the same bits whichever ends a call asks for).
void confint_grouping(const Call &cl, Space &sp, Offset *ofs, double z, index_t e0, index_t e1,
                      index_t m, double *out) {
  Problem &pr = sp.pr;
  const index_t M = cl.M;
  for (index_t e = e0; e < e1; ++e) out[m + (e - e0) * M] = kNaN;
  if (!std::isfinite(z)) return;
  const Fitted ft = fit_one(pr, cl.labels, M, m, cl.ngroups[m]);
  if (!ft.ok) return;
  const double sc = pr.scale;
  const bool fitted[3] = {true, ft.a_free, ft.b_free};
  // D(xhat): the criterion at the estimates, as the held minima evaluate it.
  const double fhat = full(pr, ft.x[0], ft.x[1], ft.x[2]).v;
  const double dhat = unscaled(pr, fhat);
  for (index_t e = e0; e < e1; ++e) {
    const index_t c = e / 2;
    const double t = e % 2 == 0 ? -z : z;
    double &end = out[m + (e - e0) * M];
    if (c < 3) {
      const int k = static_cast<int>(c);
      if (!fitted[k]) continue;
      const double shat = std::sqrt(ft.x[k]);  // scaled
      double warm[3] = {ft.x[0], ft.x[1], ft.x[2]};
      bool bad = false;
      const auto zeta = [&](double sd) {
        const Held hd = hold_variance(pr, k, sd * sd, fitted, warm);
        if (!hd.ok) {
          bad = true;
          return kNaN;
        }
        for (int i = 0; i < 3; ++i) warm[i] = hd.x[i];
        const double d = std::max(0.0, hd.f - fhat);
        return sd < shat ? -std::sqrt(d) : std::sqrt(d);
      };
      // The first step: the quadratic guess from a probe at 1% of the estimate (a tenth of
      // the residual SD when it is 0).
      double h = 0.1 * (shat > 0.0 ? shat : std::sqrt(ft.x[0]));
      if (shat > 0.0) {
        const double zp = zeta(1.01 * shat);
        if (zp > 1e-6) h = 0.01 * shat * z / zp;
      }
      for (int i = 0; i < 3; ++i) warm[i] = ft.x[i];
      bad = false;
      const double r = invert(zeta, shat, t, h, true);
      end = bad ? kNaN : r * sc;
    } else {
      const index_t j = c - 3;
      Offset &of = ofs[j];
      const double bj = ft.beta[j];
      const auto zeta = [&](double b) {
        const Fitted hb = hold_beta(of, b, cl.labels, M, m, cl.ngroups[m], nullptr);
        if (!hb.ok) return kNaN;
        const double d = std::max(0.0, hb.dev - dhat);
        return b < bj ? -std::sqrt(d) : std::sqrt(d);
      };
      // A probe's quadratic guess at the standard error: a step of 1% of |beta_j| plus the
      // residual SD over the column's largest design value, grown until the deviance moves.
      double fmax = 0.0;
      for (index_t q = 0; q < cl.n; ++q) fmax = std::max(fmax, std::fabs(cl.design[q + j * cl.n]));
      double hp = 0.01 * (std::fabs(bj) + (fmax > 0.0 ? std::sqrt(ft.x[0]) * sc / fmax : 1.0));
      double h = kNaN;
      for (int q = 0; q < 20; ++q, hp *= 10.0) {
        const double zp = zeta(bj + hp);
        if (std::isnan(zp)) break;
        if (zp > 1e-4) {
          h = hp * z / zp;
          break;
        }
      }
      end = invert(zeta, bj, t, h, false);
    }
  }
}

}  // namespace
}  // namespace fit_detail
}  // namespace korval

extern "C" KORVAL_API void fit_stats_profile(const double *stats, const std::int32_t *dims,
                                             const double *design, const std::int32_t *labels,
                                             const std::int32_t *ngroupings,
                                             const std::int32_t *ngroups,
                                             const std::int32_t *reml, const std::int32_t *which,
                                             const double *values,
                                             double *profile) KORVAL_NOEXCEPT {
  using namespace korval;
  using namespace korval::fit_detail;
  const index_t n = dims[0], p = dims[1], K = dims[2], M = *ngroupings;
  const int w = *which;
  if (M <= 0 || p < 0 || K <= 0) return;
  const std::size_t cells =
      static_cast<std::size_t>(M) * static_cast<std::size_t>(K) * static_cast<std::size_t>(kBeta + p);
  if (!stats_detail::valid_set(stats) ||
      stats[stats_detail::kColumnsAt] != static_cast<double>(n) || w < 0 || w >= 3 + p) {
    fill_nan(profile, cells);
    return;
  }
  const Call cl{stats, n, p, design, labels, M, ngroups};
  Space sp;
  if (!build(sp, stats, n, p, design, reml[0] != 0)) {
    fill_nan(profile, cells);
    return;
  }
  if (sp.pr.nobs == 0) {
    fill_nan(profile, cells);
    return;
  }
  centre(sp.pr);
  Offset of;
  Scratch tmp;
  const bool offset = w >= 3 && reml[0] == 0;
  if (!tmp.allocate(static_cast<std::size_t>(p)) ||
      (offset && !build_offset(of, stats, n, p, design, w - 3))) {
    fill_nan(profile, cells);
    return;
  }
  for (index_t m = 0; m < M; ++m)
    profile_grouping(cl, sp, offset ? &of : nullptr, reml[0] != 0, w, values, K, m, tmp.get(),
                     profile);
}

extern "C" KORVAL_API void fit_stats_confint(const double *stats, const std::int32_t *dims,
                                             const double *design, const std::int32_t *labels,
                                             const std::int32_t *ngroupings,
                                             const std::int32_t *ngroups, const double *level,
                                             double *intervals) KORVAL_NOEXCEPT {
  using namespace korval;
  using namespace korval::fit_detail;
  const index_t n = dims[0], p = dims[1], e0 = dims[2], count = dims[3], M = *ngroupings;
  if (M <= 0 || p < 0 || count <= 0) return;
  const std::size_t cells = static_cast<std::size_t>(M) * static_cast<std::size_t>(count);
  const index_t e1 = e0 + count;
  if (!stats_detail::valid_set(stats) ||
      stats[stats_detail::kColumnsAt] != static_cast<double>(n) || e0 < 0 ||
      e1 > 2 * (3 + p)) {
    fill_nan(intervals, cells);
    return;
  }
  const Call cl{stats, n, p, design, labels, M, ngroups};
  Space sp;
  if (!build(sp, stats, n, p, design, false) || sp.pr.nobs == 0) {
    fill_nan(intervals, cells);
    return;
  }
  centre(sp.pr);
  const double lv = *level;
  const double z = lv > 0.0 && lv < 1.0 ? qnorm(0.5 + 0.5 * lv) : kNaN;
  // An offset problem per fixed effect among the ends asked for.
  Scratch offsets;
  Offset *ofs = nullptr;
  if (p > 0) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(p), sizeof(Offset), &bytes) ||
        !offsets.allocate(bytes / sizeof(double) + 1)) {
      fill_nan(intervals, cells);
      return;
    }
    ofs = reinterpret_cast<Offset *>(offsets.get());
    for (index_t j = 0; j < p; ++j) new (ofs + j) Offset();
    bool ok = true;
    for (index_t j = 0; j < p && ok; ++j)
      if (2 * (3 + j) + 1 >= e0 && 2 * (3 + j) < e1)
        ok = build_offset(ofs[j], stats, n, p, design, j);
    if (!ok) {
      for (index_t j = 0; j < p; ++j) ofs[j].~Offset();
      fill_nan(intervals, cells);
      return;
    }
  }
  for (index_t m = 0; m < M; ++m) confint_grouping(cl, sp, ofs, z, e0, e1, m, intervals);
  for (index_t j = 0; j < p; ++j) ofs[j].~Offset();
}

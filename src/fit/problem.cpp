// fit's set-up from a set of sufficient statistics: the classes of rows read from its records,
// the statistics centred on the fixed effects' OLS fit and scaled once per call, and each
// grouping split over the classes into parts with their sums.
//
// Method: centre fits the fixed effects by ordinary least squares over the observed cells
// (Cholesky of sum F_k F_k^T in long double, from each column's count and sum) and moves the
// classes' sums from the set's origin o to the fitted means mu + mu_lo (unevaluated sums of
// two doubles, exact products by fma): with d = mu + mu_lo - o per cell, t - r d and
// S - t d^T - d t^T + r d d^T in double-double arithmetic, which changes no variance estimate
// (the OLS coefficients are added back to beta at the end) and leaves the centred sums as
// exact as the set's, however far the data lie from 0 (an intercept in the design: 1e15 times
// their spread and more, as far as the cells hold them exactly); it then takes the sums that
// do not depend on the grouping (sum F_k F_k^T, F_k x_k, x^2 over the centred cells) and the
// data's scale, a power of two near their root mean square that the fit divides by exactly.
// prepare numbers the groups 1..G in ascending label order and, per class, takes the parts
// (observed groups in the order of their first column, then the ungrouped cells), their sizes,
// their sums of F's columns and of the centred cells, and the part-by-part sums of the centred
// cells' products (sums of the class's S over each pair of parts, in double-double, rounded
// once), so that the criterion's cost per class does not depend on its number of rows.
// Special cases: a design of rank below p on the observed cells (a Cholesky pivot at most
// 1e-13 of its diagonal, or not finite) sets design_ok false and beta0 to 0; data of zero or
// non-finite root mean square keep scale 1; the scale's exponent is clamped to [-1000, 1000];
// labels outside 1..G_m are ungrouped.
// Accuracy: the grouping-free sums in long double from the set's double-double sums, the part
// sums in double-double rounded once to double; exact_floor (2^-104 of the raw sum of squares)
// is the level of the cells' rounding.
// Cost: centre O(n p^2 + p^3) plus O(c^2) per class of c cells; prepare O(n log n) plus
// O(c^2 + c p) per class.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "fit/problem.h"

namespace korval {
namespace fit_detail {

using stats_detail::DD;
using stats_detail::dd_add;
using stats_detail::dd_long;
using stats_detail::dd_mul;
using stats_detail::dd_neg;

void read_classes(Problem &pr) {
  const index_t n = pr.n;
  const index_t P = static_cast<index_t>(pr.set[stats_detail::kPatternsAt]);
  const double *at = pr.set + stats_detail::header_length(n);
  index_t off_cells = 0, off_s = 0, nobs = 0;
  for (index_t ci = 0; ci < P; ++ci) {
    const stats_detail::Record rec = stats_detail::record(at, n);
    RowClass &rc = pr.classes[ci];
    rc.count = rec.rows;
    rc.cells = rec.cells;
    rc.off_cells = off_cells;
    rc.off_s = off_s;
    index_t a = 0;
    for (index_t k = 0; k < n && a < rec.cells; ++k)
      if (rec.observed(k)) pr.cols[off_cells + a++] = k;
    off_cells += rec.cells;
    off_s += rec.cells * (rec.cells + 1) / 2;
    nobs += rec.rows * rec.cells;
    at += static_cast<index_t>(at[stats_detail::kRecLength]);
  }
  pr.nclasses = P;
  pr.nobs = nobs;
}

void centre(Problem &pr) {
  const double *const design = pr.design;
  const double *const o = pr.set + stats_detail::kHeader;
  const index_t n = pr.n, p = pr.p, nobs = pr.nobs;
  // Each column's observed cells and sum of x - o.
  for (index_t k = 0; k < n; ++k) pr.colcnt[k] = 0.0, pr.colsum[k] = 0.0L;
  const double *at = pr.set + stats_detail::header_length(n);
  for (index_t ci = 0; ci < pr.nclasses; ++ci) {
    const RowClass &rc = pr.classes[ci];
    const stats_detail::Record rec = stats_detail::record(at, n);
    for (index_t a = 0; a < rc.cells; ++a) {
      const index_t k = pr.cols[rc.off_cells + a];
      pr.colcnt[k] += static_cast<double>(rc.count);
      pr.colsum[k] += dd_long({rec.t()[2 * a], rec.t()[2 * a + 1]});
    }
    at += static_cast<index_t>(at[stats_detail::kRecLength]);
  }
  // The ordinary least-squares fit over the observed cells: sum F_k F_k^T and F_k x_k.
  for (index_t e = 0; e < p * p + p; ++e) pr.sff[e] = 0.0L;
  if (p > 0) {
    for (index_t k = 0; k < n; ++k) {
      const long double cnt = pr.colcnt[k];
      const long double sx = pr.colsum[k] + cnt * static_cast<long double>(o[k]);
      for (index_t c2 = 0; c2 < p; ++c2) {
        const long double f2 = design[k + c2 * n];
        pr.sfx[c2] += f2 * sx;
        for (index_t c1 = 0; c1 < p; ++c1)
          pr.sff[c1 + c2 * p] += cnt * design[k + c1 * n] * f2;
      }
    }
    // Cholesky in place (lower triangle), then the solve; a rank below p fails every grouping.
    long double *L = pr.sff;
    bool ok = true;
    for (index_t j = 0; j < p && ok; ++j) {
      long double d = L[j + j * p];
      const long double d0 = d;
      for (index_t k = 0; k < j; ++k) d -= L[j + k * p] * L[j + k * p];
      if (!(d > 1e-13L * d0) || !std::isfinite(static_cast<double>(d))) {
        ok = false;
        break;
      }
      L[j + j * p] = std::sqrt(d);
      for (index_t i = j + 1; i < p; ++i) {
        long double s = L[i + j * p];
        for (index_t k = 0; k < j; ++k) s -= L[i + k * p] * L[j + k * p];
        L[i + j * p] = s / L[j + j * p];
      }
    }
    pr.design_ok = ok;
    long double *y = pr.sfx;
    for (index_t i = 0; i < p; ++i) {
      for (index_t k = 0; k < i; ++k) y[i] -= L[i + k * p] * y[k];
      y[i] /= L[i + i * p];
    }
    for (index_t i = p - 1; i >= 0; --i) {
      for (index_t k = i + 1; k < p; ++k) y[i] -= L[k + i * p] * y[k];
      y[i] /= L[i + i * p];
    }
    for (index_t c = 0; c < p; ++c) pr.beta0[c] = ok ? static_cast<double>(y[c]) : 0.0;
  }
  // The fitted values F_k^T beta0 as unevaluated sums mu + mu_lo, exact to about 2^-106 of the
  // terms: a fitted value rounded to a double would be off the design's column space by up to
  // half an ulp of the data's level, which no variance estimate absorbs (with the data 1e15
  // times their spread away from 0, a tenth of the spread). Any beta0 serves: only the
  // centred data's component in the column space depends on it, and the GLS takes it out.
  for (index_t k = 0; k < n; ++k) {
    double hi = 0.0, lo = 0.0;
    for (index_t c = 0; c < p; ++c) {
      const double f = design[k + c * n], b = pr.beta0[c];
      const double t = f * b, te = std::fma(f, b, -t);  // t + te = f b exactly
      const double s = hi + t, bb = s - hi;            // s + se = hi + t exactly
      const double se = (hi - (s - bb)) + (t - bb);
      hi = s;
      lo += se + te;
    }
    const double s = hi + lo;
    lo = std::isfinite(s) ? lo - (s - hi) : 0.0;
    pr.mu[k] = s;
    pr.mu_lo[k] = std::isfinite(lo) ? lo : 0.0;
    // The move from the set's origin to the fitted value.
    DD d = stats_detail::two_sum(s, -o[k]);
    d = stats_detail::normalise({d.hi, d.lo + pr.mu_lo[k]});
    pr.shift[k] = std::isfinite(d.hi) ? d : DD{0.0, 0.0};
  }
  // The classes' sums about the fitted values, and the sums that do not depend on the grouping.
  for (index_t e = 0; e < p * p + p; ++e) pr.sff[e] = 0.0L;
  for (index_t k = 0; k < n; ++k) pr.colsum[k] = 0.0L;
  pr.sxx = 0.0L;
  long double raw = 0.0L;  // sum of x^2 before centring
  at = pr.set + stats_detail::header_length(n);
  for (index_t ci = 0; ci < pr.nclasses; ++ci) {
    const RowClass &rc = pr.classes[ci];
    const stats_detail::Record rec = stats_detail::record(at, n);
    const index_t c = rc.cells, *cols = pr.cols + rc.off_cells;
    const DD r = {static_cast<double>(rc.count), 0.0};
    DD *const tc = pr.tc + rc.off_cells, *const sc = pr.sc + rc.off_s;
    for (index_t a = 0; a < c; ++a) {
      const DD t = {rec.t()[2 * a], rec.t()[2 * a + 1]};
      const DD d = pr.shift[cols[a]];
      tc[a] = dd_add(t, dd_neg(dd_mul(r, d)));
      pr.colsum[cols[a]] += dd_long(tc[a]);
    }
    for (index_t b = 0; b < c; ++b) {
      const DD tb = {rec.t()[2 * b], rec.t()[2 * b + 1]}, db = pr.shift[cols[b]];
      for (index_t a = 0; a <= b; ++a) {
        const index_t e = stats_detail::packed(a, b);
        const DD ta = {rec.t()[2 * a], rec.t()[2 * a + 1]}, da = pr.shift[cols[a]];
        DD v = {rec.s()[2 * e], rec.s()[2 * e + 1]};
        if (da.hi != 0.0 || db.hi != 0.0) {
          v = dd_add(v, dd_neg(dd_mul(ta, db)));
          v = dd_add(v, dd_neg(dd_mul(da, tb)));
          v = dd_add(v, dd_mul(dd_mul(r, da), db));
        }
        sc[e] = v;
      }
      const index_t e = stats_detail::packed(b, b);
      pr.sxx += dd_long(sc[e]);
      // x^2 about 0: S + 2 o t + r o^2.
      const long double ob = o[cols[b]];
      raw += dd_long({rec.s()[2 * e], rec.s()[2 * e + 1]}) + 2.0L * ob * dd_long(tb) +
             static_cast<long double>(rc.count) * ob * ob;
    }
    at += static_cast<index_t>(at[stats_detail::kRecLength]);
  }
  for (index_t k = 0; k < n; ++k) {
    const long double cnt = pr.colcnt[k], sx = pr.colsum[k];
    for (index_t c2 = 0; c2 < p; ++c2) {
      const long double f2 = design[k + c2 * n];
      pr.sfx[c2] += f2 * sx;
      for (index_t c1 = 0; c1 < p; ++c1)
        pr.sff[c1 + c2 * p] += cnt * design[k + c1 * n] * f2;
    }
  }
  set_scale(pr, nobs, raw);
}

// The data's scale, a power of two near their root mean square: the fit runs on the centred
// data divided by it (exactly), so that no square, inverse or second derivative over- or
// underflows however large or small the data are. pr.sxx and pr.sfx are scaled by it.
void set_scale(Problem &pr, index_t nobs, long double raw) {
  pr.scale = 1.0, pr.inv_scale = 1.0;
  if (nobs > 0) {
    const double rms = static_cast<double>(std::sqrt(pr.sxx / static_cast<long double>(nobs)));
    if (rms > 0.0 && std::isfinite(rms)) {
      int e = 0;
      std::frexp(rms, &e);
      e = std::max(-1000, std::min(1000, e));
      pr.scale = std::ldexp(1.0, e);
      pr.inv_scale = std::ldexp(1.0, -e);
    }
  }
  pr.sxx *= static_cast<long double>(pr.inv_scale) * pr.inv_scale;
  // Data the fixed effects fit exactly, each cell then rounded (once or twice), leave residuals
  // of at most 2^-52 |x| each: a residual form at most 2^-104 of the data's sum of squares is
  // one of those, an exact fit. The centring's own error is far below it (2^-53 of the
  // residuals, 2^-106 of the fitted values), so data 1e15 times their spread away from 0 still
  // fit (their residual form is about 80 times 2^-106 of the sum of squares).
  pr.exact_floor = static_cast<double>(0x1p-104L * raw * pr.inv_scale * pr.inv_scale);
  for (index_t c = 0; c < pr.p; ++c) pr.sfx[c] *= pr.inv_scale;
}

// Compact group numbers of grouping m in pr.gid (labels 1..G numbered in ascending order, -1
// for a cell in no group), part_of and part_cnt cleared; returns the number of groups.
std::int32_t number_groups(Problem &pr, const std::int32_t *labels, index_t M, index_t m,
                           std::int32_t G) {
  const index_t n = pr.n;
  index_t nk = 0;
  for (index_t k = 0; k < n; ++k) {
    const std::int32_t lab = labels[m + k * M];
    pr.gid[k] = -1;
    if (lab >= 1 && lab <= G)
      pr.keys[nk++] = (static_cast<std::uint64_t>(lab) << 32) | static_cast<std::uint64_t>(k);
  }
  std::sort(pr.keys, pr.keys + nk);
  std::int32_t ng = -1;
  for (index_t e = 0; e < nk; ++e) {
    if (e == 0 || (pr.keys[e] >> 32) != (pr.keys[e - 1] >> 32)) ++ng;
    pr.gid[pr.keys[e] & 0xFFFFFFFFu] = ng;
  }
  ++ng;
  for (index_t g = 0; g <= ng; ++g) pr.part_of[g] = -1, pr.part_cnt[g] = 0;
  return ng;
}

// The parts of class rc (its groups in the order of their first observed cell, then its
// ungrouped cells): rc.parts, rc.ungrouped, rc.off_part, each part's size at
// pr.part_k + off_part, part_of of its groups; returns the class's identifiability flags.
unsigned split_class(Problem &pr, RowClass &rc, std::int32_t ng, index_t off_part) {
  const index_t c = rc.cells, *const cols = pr.cols + rc.off_cells;
  unsigned flags = 0;
  std::int32_t P = 0;
  index_t ungrouped = 0;
  for (index_t a = 0; a < c; ++a) {
    const std::int32_t g = pr.gid[cols[a]];
    if (g < 0) {
      ++ungrouped;
      continue;
    }
    if (pr.part_of[g] < 0) pr.part_of[g] = P++;
    ++pr.part_cnt[g];
  }
  const std::int32_t G_c = P;
  if (ungrouped > 0) pr.part_of[ng] = P++;
  rc.parts = P;
  rc.ungrouped = ungrouped > 0;
  rc.off_part = off_part;
  double *pk = pr.part_k + off_part;
  for (index_t a = 0; a < c; ++a) {
    const std::int32_t g = pr.gid[cols[a]];
    if (g >= 0 && pr.part_cnt[g] > 0) {
      pk[pr.part_of[g]] = pr.part_cnt[g];
      pr.part_cnt[g] = 0;
    }
  }
  if (ungrouped > 0) pk[P - 1] = static_cast<double>(ungrouped);
  if (G_c > 0) flags |= 1u;
  if (ungrouped > 0) flags |= 2u;
  for (std::int32_t j = 0; j < G_c; ++j)
    if (pk[j] >= 2.0) flags |= 4u;
  if (P >= 2 || ungrouped >= 2) flags |= 8u;
  return flags;
}

// Splits grouping m over the classes: parts, their sums; returns the identifiability flags
// (bit 0: a grouped cell, 1: an ungrouped cell, 2: a group of >= 2 cells, 3: two cells of a row
// in different parts or both ungrouped).
unsigned prepare(Problem &pr, const std::int32_t *labels, index_t M, index_t m, std::int32_t G) {
  const index_t n = pr.n, p = pr.p;
  const std::int32_t ng = number_groups(pr, labels, M, m, G);
  unsigned flags = 0;
  index_t off_part = 0, off_r = 0;
  const double is = pr.inv_scale, is2 = is * is;
  for (index_t ci = 0; ci < pr.nclasses; ++ci) {
    RowClass &rc = pr.classes[ci];
    const index_t c = rc.cells, *const cols = pr.cols + rc.off_cells;
    flags |= split_class(pr, rc, ng, off_part);
    const std::int32_t P = rc.parts;
    // The part of each cell (reusing part_cnt, reset below), the parts' sums of F's columns.
    double *yf = pr.yf + off_part * p;
    for (index_t e = 0; e < static_cast<index_t>(P) * p; ++e) yf[e] = 0.0;
    DD *const rdd = pr.rdd;
    for (index_t e = 0; e < static_cast<index_t>(P) * P + P; ++e) rdd[e] = DD{0.0, 0.0};
    DD *const sdd = rdd + static_cast<index_t>(P) * P;
    for (index_t a = 0; a < c; ++a) {
      const index_t k = cols[a];
      const std::int32_t g = pr.gid[k];
      const std::int32_t j = pr.part_of[g < 0 ? ng : g];
      for (index_t cc = 0; cc < p; ++cc) yf[j * p + cc] += pr.design[k + cc * n];
      sdd[j] = dd_add(sdd[j], pr.tc[rc.off_cells + a]);
    }
    // The part-by-part sums of the class's products: S over each pair of parts.
    const DD *const sc = pr.sc + rc.off_s;
    for (index_t b = 0; b < c; ++b) {
      const std::int32_t gb = pr.gid[cols[b]];
      const std::int32_t jb = pr.part_of[gb < 0 ? ng : gb];
      for (index_t a = 0; a <= b; ++a) {
        const std::int32_t ga = pr.gid[cols[a]];
        const std::int32_t ja = pr.part_of[ga < 0 ? ng : ga];
        DD v = sc[stats_detail::packed(a, b)];
        if (a != b && ja == jb) v = {2.0 * v.hi, 2.0 * v.lo};
        const index_t lo = std::min(ja, jb), hi = std::max(ja, jb);
        rdd[lo + hi * P] = dd_add(rdd[lo + hi * P], v);
      }
    }
    rc.aggregated = true;
    rc.off_r = off_r;
    double *rb = pr.rbuf + off_r;
    double *sy = pr.sum_y + off_part, *sy2 = pr.sum_y2 + off_part;
    for (std::int32_t l = 0; l < P; ++l)
      for (std::int32_t j = 0; j <= l; ++j) {
        const double v = rdd[j + l * P].hi * is2;
        rb[j + l * P] = v, rb[l + j * P] = v;
      }
    for (std::int32_t j = 0; j < P; ++j) {
      sy[j] = sdd[j].hi * is;
      sy2[j] = rb[j + j * P];
    }
    off_r += static_cast<index_t>(P) * P;
    off_part += P;
    // Reset the part numbers for the next class.
    for (index_t a = 0; a < c; ++a) {
      const std::int32_t g = pr.gid[cols[a]];
      pr.part_of[g < 0 ? ng : g] = -1;
    }
  }
  return flags;
}

}  // namespace fit_detail
}  // namespace korval

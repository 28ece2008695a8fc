// fit's set-up: the data centred and scaled once per call, the rows pooled by their pattern of
// observed cells, and each grouping split over those pools into parts with their sums.
//
// Method: centre fits the fixed effects by ordinary least squares over the observed cells
// (Cholesky of sum F_k F_k^T in long double) and subtracts the fitted column means, which
// changes no variance estimate (the OLS coefficients are added back to beta at the end); the
// fitted means are unevaluated sums mu + mu_lo of two doubles (exact products by fma; mu_lo
// taken out of a column's sums, and of a class's part sums, rather than of each cell), so that
// the centred data are the data less a vector of the design's column space to about 2^-106 of
// the data's level, and the fit is the same however far the data lie from 0 (an intercept in
// the design: 1e15 times their spread and more, as far as the cells hold them exactly); it
// then takes the sums that do not depend on the grouping (sum F_k F_k^T, F_k x_k, x^2 over the
// centred cells) and the data's scale, a power of two near their root mean square that the fit
// divides by exactly. pool_rows orders the rows by an FNV-1a hash of their pattern of observed
// cells (ties by row number) and forms a class of each run of equal patterns. prepare numbers
// the groups 1..G in ascending label order and, per class, takes the parts (observed groups in
// the order of their first column, then the ungrouped cells), their sizes and their sums of F's
// columns and of the centred rows: for a class of at least as many rows as parts (and at most
// 256 parts) the part-by-part products summed over its rows, otherwise each row's part sums.
// Special cases: rows with no observed cell join no class; a design of rank below p on the
// observed cells (a Cholesky pivot at most 1e-13 of its diagonal, or not finite) sets
// design_ok false and beta0 to 0; data of zero or non-finite root mean square keep scale 1;
// the scale's exponent is clamped to [-1000, 1000]; labels outside 1..G_m are ungrouped.
// Accuracy: the grouping-free sums in long double, the part sums in double over the centred
// data (a class's sums of mu_lo subtracted from its rows' part sums); exact_floor (2^-104 of
// the raw sum of squares) is the level of the cells' rounding.
// Cost: centre O(N n (1 + p) + n p^2 + p^3); pool_rows O(N n + N log N); prepare O(n log n +
// nobs (1 + p)) plus O(P^2) per row of an aggregated class of P parts.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "fit/problem.h"

namespace korval {
namespace fit_detail {

void centre(Problem &pr) {
  const double *const data = pr.data;
  const double *const design = pr.design;
  const index_t N = pr.N, n = pr.n, p = pr.p, nobs = pr.nobs;
  // The ordinary least-squares fit over the observed cells: sum F_k F_k^T and F_k x_k.
  for (index_t e = 0; e < p * p + p; ++e) pr.sff[e] = 0.0L;
  if (p > 0) {
    for (index_t k = 0; k < n; ++k) {
      index_t cnt = 0;
      long double sx = 0.0L;
      for (index_t i = 0; i < N; ++i) {
        const double x = data[i + k * N];
        if (std::isnan(x)) continue;
        ++cnt;
        sx += x;
      }
      for (index_t c2 = 0; c2 < p; ++c2) {
        const long double f2 = design[k + c2 * n];
        pr.sfx[c2] += f2 * sx;
        for (index_t c1 = 0; c1 < p; ++c1)
          pr.sff[c1 + c2 * p] += static_cast<long double>(cnt) * design[k + c1 * n] * f2;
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
  }
  // The sums that do not depend on the grouping, over the centred observed cells.
  for (index_t e = 0; e < p * p + p; ++e) pr.sff[e] = 0.0L;
  pr.sxx = 0.0L;
  long double raw = 0.0L;  // sum of x^2 before centring
  for (index_t k = 0; k < n; ++k) {
    index_t cnt = 0;
    long double sx = 0.0L, sxx = 0.0L;
    for (index_t i = 0; i < N; ++i) {
      const double x = data[i + k * N];
      if (std::isnan(x)) continue;
      const double r = x - pr.mu[k];
      ++cnt;
      sx += r;
      sxx += static_cast<long double>(r) * r;
      raw += static_cast<long double>(x) * x;
    }
    // The low part of the fitted value, from the column's sums rather than from every cell.
    const long double lo = pr.mu_lo[k];
    if (lo != 0.0L) {
      sxx += lo * (static_cast<long double>(cnt) * lo - 2.0L * sx);
      sx -= static_cast<long double>(cnt) * lo;
    }
    pr.sxx += sxx;
    for (index_t c2 = 0; c2 < p; ++c2) {
      const long double f2 = design[k + c2 * n];
      pr.sfx[c2] += f2 * sx;
      for (index_t c1 = 0; c1 < p; ++c1)
        pr.sff[c1 + c2 * p] += static_cast<long double>(cnt) * design[k + c1 * n] * f2;
    }
  }
  // The data's scale, a power of two near their root mean square: the fit runs on the centred
  // data divided by it (exactly), so that no square, inverse or second derivative over- or
  // underflows however large or small the data are.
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
  for (index_t c = 0; c < p; ++c) pr.sfx[c] *= pr.inv_scale;
}

void pool_rows(Problem &pr, std::uint64_t *hash) {
  const double *const data = pr.data;
  const index_t N = pr.N, n = pr.n;
  // Rows by their pattern of observed cells; rows with none are left out.
  index_t rows = 0;
  for (index_t i = 0; i < N; ++i) {
    std::uint64_t hv = 14695981039346656037ull;
    bool any = false;
    for (index_t k = 0; k < n; ++k) {
      const bool o = !std::isnan(data[i + k * N]);
      any = any || o;
      hv = (hv ^ (o ? 0x9Eu : 0x31u)) * 1099511628211ull;
    }
    hash[i] = hv;
    if (any) pr.order[rows++] = static_cast<std::int32_t>(i);
  }
  std::sort(pr.order, pr.order + rows, [&](std::int32_t x, std::int32_t y) {
    return hash[x] != hash[y] ? hash[x] < hash[y] : x < y;
  });
  pr.nclasses = 0;
  for (index_t r = 0; r < rows; ++r) {
    const index_t i = pr.order[r];
    bool same = pr.nclasses > 0;
    if (same) {
      const index_t rep = pr.classes[pr.nclasses - 1].rep;
      same = hash[rep] == hash[i];
      for (index_t k = 0; k < n && same; ++k)
        same = std::isnan(data[rep + k * N]) == std::isnan(data[i + k * N]);
    }
    if (same) {
      ++pr.classes[pr.nclasses - 1].count;
      continue;
    }
    RowClass &rc = pr.classes[pr.nclasses++];
    rc.begin = r;
    rc.count = 1;
    rc.rep = i;
    rc.cells = 0;
    for (index_t k = 0; k < n; ++k) rc.cells += !std::isnan(data[i + k * N]);
  }
}

// Splits grouping m over the classes: parts, their sums; returns the identifiability flags
// (bit 0: a grouped cell, 1: an ungrouped cell, 2: a group of >= 2 cells, 3: two cells of a row
// in different parts or both ungrouped).
unsigned prepare(Problem &pr, const std::int32_t *labels, index_t M, index_t m, std::int32_t G) {
  const index_t n = pr.n, p = pr.p;
  // Compact group numbers: labels 1..G numbered in ascending order.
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
  unsigned flags = 0;
  index_t off_part = 0, off_r = 0;
  for (index_t ci = 0; ci < pr.nclasses; ++ci) {
    RowClass &rc = pr.classes[ci];
    const double *rep = pr.data + rc.rep;
    // Parts of this class: groups in the order of their first observed column, then ungrouped.
    std::int32_t P = 0;
    index_t ungrouped = 0;
    for (index_t k = 0; k < n; ++k) {
      if (std::isnan(rep[k * pr.N])) continue;
      const std::int32_t g = pr.gid[k];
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
    for (index_t k = 0; k < n; ++k) {
      if (std::isnan(rep[k * pr.N])) continue;
      const std::int32_t g = pr.gid[k];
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
    // The parts' sums of F's columns.
    double *yf = pr.yf + off_part * p;
    for (index_t e = 0; e < static_cast<index_t>(P) * p; ++e) yf[e] = 0.0;
    for (index_t k = 0; k < n; ++k) {
      if (std::isnan(rep[k * pr.N])) continue;
      const std::int32_t g = pr.gid[k];
      const std::int32_t j = pr.part_of[g < 0 ? ng : g];
      for (index_t c = 0; c < p; ++c) yf[j * p + c] += pr.design[k + c * n];
    }
    // The low parts of the fitted values, summed per part: the same for every row of the class,
    // so they are subtracted from a row's part sums rather than from each cell (none for the
    // usual designs, whose fitted values are doubles).
    bool has_lo = false;
    for (std::int32_t j = 0; j < P; ++j) pr.part_lo[j] = 0.0;
    for (index_t k = 0; k < n; ++k) {
      if (std::isnan(rep[k * pr.N]) || pr.mu_lo[k] == 0.0) continue;
      const std::int32_t g = pr.gid[k];
      pr.part_lo[pr.part_of[g < 0 ? ng : g]] += pr.mu_lo[k] * pr.inv_scale;
      has_lo = true;
    }
    // The rows' part sums.
    rc.aggregated = P <= rc.count && P <= 256;
    rc.off_r = off_r;
    double *rb = pr.rbuf + off_r;
    double *sy = pr.sum_y + off_part, *sy2 = pr.sum_y2 + off_part;
    for (std::int32_t j = 0; j < P; ++j) sy[j] = 0.0, sy2[j] = 0.0;
    if (rc.aggregated)
      for (index_t e = 0; e < static_cast<index_t>(P) * P; ++e) rb[e] = 0.0;
    for (index_t r = 0; r < rc.count; ++r) {
      const index_t i = pr.order[rc.begin + r];
      double *y = rc.aggregated ? pr.row_y : rb + r * P;
      for (std::int32_t j = 0; j < P; ++j) y[j] = 0.0;
      for (index_t k = 0; k < n; ++k) {
        const double x = pr.data[i + k * pr.N];
        if (std::isnan(x)) continue;
        const std::int32_t g = pr.gid[k];
        y[pr.part_of[g < 0 ? ng : g]] += (x - pr.mu[k]) * pr.inv_scale;
      }
      if (has_lo)
        for (std::int32_t j = 0; j < P; ++j) y[j] -= pr.part_lo[j];
      for (std::int32_t j = 0; j < P; ++j) {
        sy[j] += y[j];
        sy2[j] += y[j] * y[j];
      }
      if (rc.aggregated)
        for (std::int32_t l = 0; l < P; ++l)
          for (std::int32_t j = 0; j < P; ++j) rb[j + l * P] += y[j] * y[l];
    }
    off_r += rc.aggregated ? static_cast<index_t>(P) * P : rc.count * P;
    off_part += P;
    // Reset the part numbers for the next class.
    for (index_t k = 0; k < n; ++k) {
      const std::int32_t g = pr.gid[k];
      pr.part_of[g < 0 ? ng : g] = -1;
    }
  }
  return flags;
}

}  // namespace fit_detail
}  // namespace korval

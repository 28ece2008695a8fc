// fit_effects: after a fit, the fixed effects' information X^T V^-1 X summed over the rows, and
// per row the conditional modes and variances of its unit effect and of its unit:group effects,
// with V = s I + B J + A Z Z^T on the row's observed cells (Z the cells' group indicators).
//
// Method: the rows are sorted by pattern of observed cells; a pattern's cells fall into parts
// (its groups, then the ungrouped cells as one part) of k_j cells, with
//   d_j = 1/(s + A k_j) (1/s for the ungrouped part), w_j = k_j d_j, w = sum_j w_j,
//   h = 1/(1 + B w),
// for which (C = s I + A Z Z^T, V = C + B 1 1^T, Sherman-Morrison per group and for B)
//   1^T C^-1 v = sum_j d_j v_j and Z_j^T C^-1 v = d_j v_j (v_j the part sums of v),
//   1^T V^-1 1 = w h, Z_j^T V^-1 Z_j = k_j d_j - B h (k_j d_j)^2.
// With the row's residual e = y - X beta and its part sums e_j, t = sum_j d_j e_j:
//   b = B h t,  var b = B h,  a_j = A d_j (e_j - k_j b),
//   var a_j = A - A^2 Z_j^T V^-1 Z_j = A d_j (s + A B h k_j^2 d_j),
// each a sum of non-negative terms. The information is formed without the cancellation of
// X^T X - sum_j A d_j X_j X_j^T - B h u u^T: with c_j the part means of the design's rows and
// m their mean weighted by w_j (exact algebra for any m),
//   X^T V^-1 X = (1/s) sum_cells (x_k - c_j)(x_k - c_j)^T
//                + sum_j w_j (c_j - m)(c_j - m)^T + w h m m^T.
// A shared design's information is formed once per pattern and added times its rows; a per-row
// design's once per row. The information is summed over the rows in long double, the residuals
// and their part sums in long double.
// Special cases: labels outside 1..G are ungrouped; a group the row observes no cell of has mode
// 0 (its prior mean) and variance NaN; a row with no observed cell has unit mode 0 and variance
// NaN (and its groups so) and adds nothing to the information; N <= 0: no rows (the information
// 0); p = 0: the design is not read; n < 0 or scratch that cannot be had: every element NaN.
// Accuracy: against a dense inverse in binary128, within about 1e-15 relative (modes of the
// table's largest, variances each, the information of sqrt(I_uu I_vv)) on the test suite's
// tables, variance ratios up to 3e4: the closed forms subtract nothing that grows with A/s or
// B/s, beyond the residual's own y - X beta.
// Cost: an O(N log N) sort; O(c + G) per pattern of c observed cells to set up, plus O(c p^2)
// for a shared design's information; O(c p + G) per row (O(c p^2) with a per-row design);
// scratch O(N + n p + G + p^2).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "common/assertions.h"
#include "common/offsets.h"
#include "common/overlap.h"
#include "common/scratch.h"
#include "fit/stats.h"
#include "korval.h"

namespace korval {
namespace effects_detail {
namespace {

using stats_detail::words;

struct Work {
  std::uint32_t *mask;  // N x w, the observed cells of each row
  std::int32_t *order;  // rows with an observed cell, sorted by pattern
  std::int32_t *cells;  // the pattern's observed cells
  std::int32_t *part;   // part of each observed cell
  std::int32_t *gpart;  // part of each group, -1 when the pattern has none of its cells
  std::int32_t *group;  // group of each part, -1 for the ungrouped one
  double *k, *d, *w, *va;  // per part: cells, d_j, w_j, var a_j
  double *c;            // per part the design's mean (parts x p)
  double *m;            // p
  double *info;         // p x p, one pattern's or row's information
  long double *acc;     // p x p, the sum over the rows
  long double *e;       // per part the residual's sum
};

// The information of one design on the pattern's cells (x(k, col) the design's value), into
// info (upper triangle). P parts, q observed cells.
template <class X>
void information(const Work &wk, index_t q, index_t P, index_t p, double s, double wsum, double h,
                 const X &x) {
  for (index_t j = 0; j < P * p; ++j) wk.c[j] = 0.0;
  for (index_t i = 0; i < q; ++i) {
    double *cj = wk.c + wk.part[i] * p;
    for (index_t u = 0; u < p; ++u) cj[u] += x(wk.cells[i], u);
  }
  for (index_t j = 0; j < P; ++j)
    for (index_t u = 0; u < p; ++u) wk.c[j * p + u] /= wk.k[j];
  for (index_t e = 0; e < p * p; ++e) wk.info[e] = 0.0;
  for (index_t i = 0; i < q; ++i) {
    const double *cj = wk.c + wk.part[i] * p;
    for (index_t v = 0; v < p; ++v) {
      const double dv = x(wk.cells[i], v) - cj[v];
      for (index_t u = 0; u <= v; ++u) wk.info[u + v * p] += (x(wk.cells[i], u) - cj[u]) * dv;
    }
  }
  for (index_t u = 0; u < p; ++u) {
    double t = 0.0;
    for (index_t j = 0; j < P; ++j) t += wk.w[j] * wk.c[j * p + u];
    wk.m[u] = t / wsum;
  }
  const double wh = wsum * h;
  for (index_t v = 0; v < p; ++v)
    for (index_t u = 0; u <= v; ++u) {
      double t = 0.0;
      for (index_t j = 0; j < P; ++j)
        t += wk.w[j] * ((wk.c[j * p + u] - wk.m[u]) * (wk.c[j * p + v] - wk.m[v]));
      wk.info[u + v * p] = wk.info[u + v * p] / s + t + wh * (wk.m[u] * wk.m[v]);
    }
}

void add_information(const Work &wk, index_t p, long double times) {
  for (index_t v = 0; v < p; ++v)
    for (index_t u = 0; u <= v; ++u) wk.acc[u + v * p] += times * wk.info[u + v * p];
}

void effects(const double *data, index_t N, index_t n, index_t p, bool per_row,
             const double *design, const std::int32_t *labels, index_t G, double s, double A,
             double B, const double *beta, double *information_out, double *unit, double *group,
             const Work &wk) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const index_t nw = words(n);
  stats_detail::Sorted sorted{wk.mask, wk.order, 0};
  stats_detail::sort_rows(data, N, n, sorted);
  const index_t rows = sorted.nonempty;
  const auto mask_of = [&](std::int32_t r) { return wk.mask + static_cast<index_t>(r) * nw; };
  for (index_t i = 0; i < N; ++i) {  // rows with no observed cell
    bool any = false;
    for (index_t v = 0; v < nw; ++v) any |= wk.mask[i * nw + v] != 0;
    if (any) continue;
    unit[i] = 0.0, unit[i + N] = nan;
    for (index_t g = 0; g < G; ++g) group[i + g * N] = 0.0, group[i + g * N + N * G] = nan;
  }
  for (index_t e = 0; e < p * p; ++e) wk.acc[e] = 0.0L;
  for (index_t g = 0; g < G; ++g) wk.gpart[g] = -1;
  const double *const shared = design;
  for (index_t e0 = 0; e0 < rows;) {
    const std::uint32_t *pm = mask_of(wk.order[e0]);
    index_t e1 = e0 + 1;
    while (e1 < rows && std::memcmp(mask_of(wk.order[e1]), pm, std::size_t(nw) * 4) == 0) ++e1;
    // The pattern's cells and parts.
    index_t q = 0, P = 0, ungrouped = -1;
    for (index_t k = 0; k < n; ++k) {
      if (!((pm[k / 32] >> (k % 32)) & 1u)) continue;
      const std::int32_t lab = labels[k];
      index_t j;
      if (lab >= 1 && lab <= G) {
        if (wk.gpart[lab - 1] < 0) {
          wk.gpart[lab - 1] = static_cast<std::int32_t>(P);
          wk.group[P] = lab - 1, wk.k[P] = 0.0, ++P;
        }
        j = wk.gpart[lab - 1];
      } else {
        if (ungrouped < 0) ungrouped = P, wk.group[P] = -1, wk.k[P] = 0.0, ++P;
        j = ungrouped;
      }
      wk.cells[q] = static_cast<std::int32_t>(k), wk.part[q] = static_cast<std::int32_t>(j), ++q;
      wk.k[j] += 1.0;
    }
    double wsum = 0.0;
    for (index_t j = 0; j < P; ++j) {
      wk.d[j] = wk.group[j] >= 0 ? 1.0 / (s + A * wk.k[j]) : 1.0 / s;
      wk.w[j] = wk.k[j] * wk.d[j];
      wsum += wk.w[j];
    }
    const double h = 1.0 / (1.0 + B * wsum);
    const double vb = B * h;
    for (index_t j = 0; j < P; ++j)
      wk.va[j] = A * wk.d[j] * (s + A * B * h * (wk.k[j] * wk.k[j] * wk.d[j]));
    if (!per_row && p > 0) {
      information(wk, q, P, p, s, wsum, h,
                  [&](index_t k, index_t u) { return shared[k + u * n]; });
      add_information(wk, p, static_cast<long double>(e1 - e0));
    }
    for (index_t e = e0; e < e1; ++e) {
      const index_t r = wk.order[e];
      const auto x = [&](index_t k, index_t u) {
        return per_row ? design[r + k * N + u * N * n] : shared[k + u * n];
      };
      if (per_row && p > 0) {
        information(wk, q, P, p, s, wsum, h, x);
        add_information(wk, p, 1.0L);
      }
      for (index_t j = 0; j < P; ++j) wk.e[j] = 0.0L;
      for (index_t i = 0; i < q; ++i) {
        const index_t k = wk.cells[i];
        long double res = data[r + k * N];
        for (index_t u = 0; u < p; ++u)
          res -= static_cast<long double>(x(k, u)) * static_cast<long double>(beta[u]);
        wk.e[wk.part[i]] += res;
      }
      double t = 0.0;
      for (index_t j = 0; j < P; ++j) t += wk.d[j] * static_cast<double>(wk.e[j]);
      const double b = B * h * t;
      unit[r] = b, unit[r + N] = vb;
      for (index_t g = 0; g < G; ++g) group[r + g * N] = 0.0, group[r + g * N + N * G] = nan;
      for (index_t j = 0; j < P; ++j) {
        const index_t g = wk.group[j];
        if (g < 0) continue;
        group[r + g * N] = A * wk.d[j] * (static_cast<double>(wk.e[j]) - wk.k[j] * b);
        group[r + g * N + N * G] = wk.va[j];
      }
    }
    for (index_t j = 0; j < P; ++j)
      if (wk.group[j] >= 0) wk.gpart[wk.group[j]] = -1;
    e0 = e1;
  }
  for (index_t v = 0; v < p; ++v)
    for (index_t u = 0; u <= v; ++u)
      information_out[u + v * p] = information_out[v + u * p] =
          static_cast<double>(wk.acc[u + v * p]);
}

}  // namespace
}  // namespace effects_detail
}  // namespace korval

using namespace korval;

extern "C" KORVAL_API void fit_effects(const double *data, const std::int32_t *dims,
                                       const double *design, const std::int32_t *labels,
                                       const std::int32_t *ngroups, const double *variances,
                                       const double *beta, double *information, double *unit,
                                       double *group) KORVAL_NOEXCEPT {
  const index_t N = std::max<index_t>(dims[0], 0), n = dims[1], p = dims[2];
  const bool per_row = dims[3] != 0;
  const index_t G = std::max<index_t>(ngroups[0], 0);
#if defined(KORVAL_DEBUG_ASSERTS)
  const std::initializer_list<Extent> inputs = {
      Extent{data, n < 0 ? 0 : extent_bytes(sizeof(double), N, n)},
      Extent{dims, 4 * sizeof(std::int32_t)},
      Extent{design, n < 0 || p < 0 ? 0
                     : per_row      ? extent_bytes(sizeof(double), N, n, p)
                                    : extent_bytes(sizeof(double), n, p)},
      Extent{labels, n < 0 ? 0 : extent_bytes(sizeof(std::int32_t), n)},
      Extent{ngroups, sizeof(std::int32_t)},
      Extent{variances, 3 * sizeof(double)},
      Extent{beta, p < 0 ? 0 : extent_bytes(sizeof(double), p)}};
  KORVAL_ASSERT(korval::disjoint(Extent{information, p < 0 ? 0 : extent_bytes(8, p, p)}, inputs));
  KORVAL_ASSERT(korval::disjoint(Extent{unit, extent_bytes(8, N, 2)}, inputs));
  KORVAL_ASSERT(korval::disjoint(Extent{group, extent_bytes(8, N, G, 2)}, inputs));
#endif
  if (p < 0) return;
  const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
  const auto fail = [&] {
    fill_nan(information, pp);
    fill_nan(unit, 2 * static_cast<std::size_t>(N));
    fill_nan(group, 2 * static_cast<std::size_t>(N) * static_cast<std::size_t>(G));
  };
  if (n < 0) return fail();
  const index_t parts = n + 1;
  std::size_t mw = 0, cp = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(N),
                             static_cast<std::size_t>(effects_detail::words(n)), &mw))
    mw = SIZE_MAX / 8;
  if (__builtin_mul_overflow(static_cast<std::size_t>(parts), static_cast<std::size_t>(p), &cp))
    cp = SIZE_MAX / 8;
  ScratchLayout carve;
  const std::size_t o_mask = carve.take(mw, 4), o_order = carve.take(std::size_t(N), 4),
                    o_cells = carve.take(std::size_t(n), 4),
                    o_part = carve.take(std::size_t(n), 4),
                    o_gpart = carve.take(std::size_t(G), 4),
                    o_group = carve.take(std::size_t(parts), 4),
                    o_k = carve.take(std::size_t(parts), 8), o_d = carve.take(std::size_t(parts), 8),
                    o_w = carve.take(std::size_t(parts), 8),
                    o_va = carve.take(std::size_t(parts), 8), o_c = carve.take(cp, 8),
                    o_m = carve.take(std::size_t(p), 8), o_info = carve.take(pp, 8),
                    o_acc = carve.take(pp, sizeof(long double)),
                    o_e = carve.take(std::size_t(parts), sizeof(long double));
  Scratch scratch;
  if (!carve.ok() || !scratch.allocate(carve.size())) return fail();
  double *const w0 = scratch.get();
  effects_detail::Work wk;
  wk.mask = reinterpret_cast<std::uint32_t *>(w0 + o_mask);
  wk.order = reinterpret_cast<std::int32_t *>(w0 + o_order);
  wk.cells = reinterpret_cast<std::int32_t *>(w0 + o_cells);
  wk.part = reinterpret_cast<std::int32_t *>(w0 + o_part);
  wk.gpart = reinterpret_cast<std::int32_t *>(w0 + o_gpart);
  wk.group = reinterpret_cast<std::int32_t *>(w0 + o_group);
  wk.k = w0 + o_k, wk.d = w0 + o_d, wk.w = w0 + o_w, wk.va = w0 + o_va, wk.c = w0 + o_c;
  wk.m = w0 + o_m, wk.info = w0 + o_info;
  wk.acc = reinterpret_cast<long double *>(w0 + o_acc);
  wk.e = reinterpret_cast<long double *>(w0 + o_e);
  effects_detail::effects(data, N, n, p, per_row, design, labels, G, variances[0], variances[1],
                          variances[2], beta, information, unit, group, wk);
}

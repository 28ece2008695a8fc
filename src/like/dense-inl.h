// The dense updates, for one target: P held as n x n values, each group's fast update
// correcting every entry. (The literal fallback, the classed strategies and the one-group update
// are in rooms of their own.)
//
// Method. Let v = sqrt(A) g. When sqrt(A) and every entry of P are finite, and so is every
// P[p][r] * sqrt(A), each term that a column outside the group contributes to U = (P v) v^T or
// to W = U P is a zero (of either sign), and a sum that starts at +0.0 never becomes -0.0, so
// leaving those terms out changes no bit. Then row p of U holds one value
//   u_p = sum over r in the group, ascending, of (P[p][r] * sqrt(A)) * sqrt(A)
// in the group's columns, and W[p][q] = sum over r in the group, ascending, of u_p * P[r][q].
// * update_each_row (the plan's dense strategy, below kClassifyFrom columns): one correction
//   row per row of P, from u_p and a copy of the group's rows; at small n most rows have a u of
//   their own, and classifying them costs more than the rows of W/c it saves.
// * update_classified (where a classed strategy gives way): rows with bitwise-equal u_p have
//   equal rows of W, so W/c is formed once per distinct u_p (a few per group) and
//   P[p][q] -= (W/c)[class of p][q] is the only n^2 work.
// Special cases: the driver's preconditions: a fast plan, sqrt(A) finite, P finite with
// bound * sqrt(A) below kSafeBound; the group's k >= 1 columns ascending.
// Cost per group of k columns: n*k for u, (distinct u)*k*n (or n*k*n) for W, n^2 for the
// update, instead of the literal 2n^3.
#ifndef KORVAL_LIKE_DENSE_INL_H_
#define KORVAL_LIKE_DENSE_INL_H_

#include <cstdint>

#include "common/offsets.h"
#include "common/target.h"

#include "common/simd-inl.h"
#include "like/state-inl.h"
#include "like/sums-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

// dst[q] -= src[q] for q < n.
inline void subtract_row(double *__restrict dst, const double *__restrict src, index_t n) {
  using O = Ops<Vec>;
  index_t q = 0;
  for (; q + 4 * kLanes <= n; q += 4 * kLanes) {
    const Vec a0 = O::load(dst + q) - O::load(src + q);
    const Vec a1 = O::load(dst + q + kLanes) - O::load(src + q + kLanes);
    const Vec a2 = O::load(dst + q + 2 * kLanes) - O::load(src + q + 2 * kLanes);
    const Vec a3 = O::load(dst + q + 3 * kLanes) - O::load(src + q + 3 * kLanes);
    O::store(dst + q, a0);
    O::store(dst + q + kLanes, a1);
    O::store(dst + q + 2 * kLanes, a2);
    O::store(dst + q + 3 * kLanes, a3);
  }
  for (; q + kLanes <= n; q += kLanes) O::store(dst + q, O::load(dst + q) - O::load(src + q));
  for (; q < n; ++q) dst[q] = dst[q] - src[q];
}

// P[p][q] -= W[cls[p]][q] for every p and q; rows of one to four registers are written out in
// full, which matters for small n, where a row is a few registers.
template <int NV>
inline void subtract_rows_fixed(double *P, const double *W, const std::int32_t *cls, index_t n) {
  using O = Ops<Vec>;
  for (index_t p = 0; p < n; ++p) {
    double *row = P + p * n;
    const double *w = W + cls[p] * n;
    Vec a[NV];
    for (int v = 0; v < NV; ++v) a[v] = O::load(row + v * kLanes) - O::load(w + v * kLanes);
    for (int v = 0; v < NV; ++v) O::store(row + v * kLanes, a[v]);
  }
}

inline void subtract_rows(double *P, const double *W, const std::int32_t *cls, index_t n) {
  if (n % kLanes == 0) {
    switch (n / kLanes) {
      case 1: return subtract_rows_fixed<1>(P, W, cls, n);
      case 2: return subtract_rows_fixed<2>(P, W, cls, n);
      case 3: return subtract_rows_fixed<3>(P, W, cls, n);
      case 4: return subtract_rows_fixed<4>(P, W, cls, n);
      default: break;
    }
  }
  for (index_t p = 0; p < n; ++p) subtract_row(P + p * n, W + cls[p] * n, n);
}

// For ND distinct values u[0..ND): out_d[q] = (sum over e < k, ascending, of
// u_d * M[rows[e]][q]) / c for q < width, where row r of M starts at M + r * stride and row d
// of out at out + d * out_stride.
template <int ND>
inline void correction_rows(const double *M, index_t stride, index_t width,
                            const std::int32_t *rows, index_t k, const double *u, double c,
                            double *out, index_t out_stride) {
  using O = Ops<Vec>;
  const Vec cv = O::set(c);
  Vec uv[ND];
  for (int d = 0; d < ND; ++d) uv[d] = O::set(u[d]);
  index_t q = 0;
  for (; q + kLanes <= width; q += kLanes) {
    Vec acc[ND];
    for (int d = 0; d < ND; ++d) acc[d] = O::set(0.0);
    for (index_t e = 0; e < k; ++e) {
      const Vec pv = O::load(M + rows[e] * stride + q);
      for (int d = 0; d < ND; ++d) acc[d] = acc[d] + uv[d] * pv;
    }
    for (int d = 0; d < ND; ++d) O::store(out + d * out_stride + q, acc[d] / cv);
  }
  for (; q < width; ++q) {
    for (int d = 0; d < ND; ++d) {
      double acc = 0.0;
      for (index_t e = 0; e < k; ++e) acc = acc + u[d] * M[rows[e] * stride + q];
      out[d * out_stride + q] = acc / c;
    }
  }
}

// correction_rows for nd values, six at a time.
inline void corrections(const double *M, index_t stride, index_t width, const std::int32_t *rows,
                        index_t k, const double *u, index_t nd, double c, double *out,
                        index_t out_stride) {
  index_t d = 0;
  for (; d + 6 <= nd; d += 6)
    correction_rows<6>(M, stride, width, rows, k, u + d, c, out + d * out_stride, out_stride);
  const double *ur = u + d;
  double *o = out + d * out_stride;
  switch (nd - d) {
    case 5: return correction_rows<5>(M, stride, width, rows, k, ur, c, o, out_stride);
    case 4: return correction_rows<4>(M, stride, width, rows, k, ur, c, o, out_stride);
    case 3: return correction_rows<3>(M, stride, width, rows, k, ur, c, o, out_stride);
    case 2: return correction_rows<2>(M, stride, width, rows, k, ur, c, o, out_stride);
    case 1: return correction_rows<1>(M, stride, width, rows, k, ur, c, o, out_stride);
    default: return;
  }
}

// Rows p..p+RB of P less their corrections: row[q] -= (sum over e < k, ascending, of
// u_p * G[e][q]) / c, G holding the group's k rows of P as they were before the update. NV > 0:
// a row is NV whole registers, and the RB rows' sums stay in registers, sharing the loads of G;
// NV = 0: any n, row by row.
template <int NV, int RB>
inline void correct_rows(double *P, const double *G, index_t n, index_t k, const double *u,
                         Vec cv) {
  using O = Ops<Vec>;
  if constexpr (NV > 0) {
    Vec uv[RB], acc[RB][NV];
    for (int r = 0; r < RB; ++r) {
      uv[r] = O::set(u[r]);
      for (int v = 0; v < NV; ++v) acc[r][v] = O::set(0.0);
    }
    for (index_t e = 0; e < k; ++e) {
      Vec g[NV];
      for (int v = 0; v < NV; ++v) g[v] = O::load(G + e * n + v * kLanes);
      for (int r = 0; r < RB; ++r)
        for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + uv[r] * g[v];
    }
    for (int r = 0; r < RB; ++r) {
      double *row = P + r * n;
      for (int v = 0; v < NV; ++v)
        O::store(row + v * kLanes, O::load(row + v * kLanes) - acc[r][v] / cv);
    }
  } else {
    const double c = cv[0];
    for (int r = 0; r < RB; ++r) {
      double *row = P + r * n;
      const Vec uv = O::set(u[r]);
      index_t q = 0;
      for (; q + kLanes <= n; q += kLanes) {
        Vec acc = O::set(0.0);
        for (index_t e = 0; e < k; ++e) acc = acc + uv * O::load(G + e * n + q);
        O::store(row + q, O::load(row + q) - acc / cv);
      }
      for (; q < n; ++q) {
        double acc = 0.0;
        for (index_t e = 0; e < k; ++e) acc = acc + u[r] * G[e * n + q];
        row[q] = row[q] - acc / c;
      }
    }
  }
}

// The values u_p of every row, kLanes rows at a time (each sum in the literal order), into u.
// Returns the sum of |u_p| over the rows, for the bound (its order does not matter there).
// (Inlined, as form_one: at small n a call and the loss of what the caller knows cost more than
// the work.)
__attribute__((always_inline)) inline double all_u(const double *P, const std::int32_t *rows,
                                                  index_t n, index_t k, double sa, double *u) {
  using O = Ops<Vec>;
  const Vec sav = O::set(sa);
  Vec mass = O::set(0.0);
  index_t p = 0;
  for (; p + kLanes <= n; p += kLanes) {
    Vec sum = O::set(0.0);
    for (index_t e = 0; e < k; ++e) {
      const double *col = P + p * n + rows[e];
      Vec pv;
      for (int l = 0; l < kLanes; ++l) pv[l] = col[l * n];
      sum = sum + (pv * sav) * sav;
    }
    mass = mass + (sum < 0.0 ? -sum : sum);
    O::store(u + p, sum);
  }
  double total = 0.0;
  for (int l = 0; l < kLanes; ++l) total = total + mass[l];
  for (; p < n; ++p) {
    const double *row = P + p * n;
    double sum = 0.0;
    for (index_t e = 0; e < k; ++e) sum = sum + (row[rows[e]] * sa) * sa;
    total = total + __builtin_fabs(sum);
    u[p] = sum;
  }
  return total;
}

// The fast update without classes of u: every row's correction from its u_p and the copy G of
// the group's rows.
template <int NV>
inline void correct_all_rows(double *P, const double *G, const double *u, index_t n, index_t k,
                             double c) {
  const Vec cv = Ops<Vec>::set(c);
  constexpr int kRows = NV <= 2 ? kLanes : 2;  // at most 8 registers of sums
  index_t p = 0;
  for (; p + kRows <= n; p += kRows) correct_rows<NV, kRows>(P + p * n, G, n, k, u + p, cv);
  for (; p < n; ++p) correct_rows<NV, 1>(P + p * n, G, n, k, u + p, cv);
}

// fill_start for rows of NV whole registers: the row's stores without a loop, which at small
// n is most of the cost.
template <int NV>
inline void fill_start_fixed(Build &st, double off, double diag) {
  using O = Ops<Vec>;
  const index_t n = st.n;
  const Vec ov = O::set(off);
  for (index_t p = 0; p < n; ++p) {
    double *row = st.P + p * n;
    for (int v = 0; v < NV; ++v) O::store(row + v * kLanes, ov);
    row[p] = diag;
  }
}

// P as the start step leaves it: off everywhere, diag on the diagonal.
inline void fill_start(Build &st, double off, double diag) {
  using O = Ops<Vec>;
  const index_t n = st.n;
  if (n % kLanes == 0) {
    switch (n / kLanes) {
      case 1: return fill_start_fixed<1>(st, off, diag);
      case 2: return fill_start_fixed<2>(st, off, diag);
      case 3: return fill_start_fixed<3>(st, off, diag);
      case 4: return fill_start_fixed<4>(st, off, diag);
      default: break;
    }
  }
  const Vec ov = O::set(off);
  for (index_t p = 0; p < n; ++p) {
    double *row = st.P + p * n;
    index_t q = 0;
    for (; q + kLanes <= n; q += kLanes) O::store(row + q, ov);
    for (; q < n; ++q) row[q] = off;
    row[p] = diag;
  }
}

// The dense fast update with one correction per row: at small n most rows have a u of their
// own, and classifying them costs more than the rows of W/c it saves.
inline void update_each_row(Build &st, const std::int32_t *rows, index_t k, double *D) {
  const index_t n = st.n;
  double *G = st.W;
  for (index_t e = 0; e < k; ++e) {
    const double *src = st.P + rows[e] * n;
    double *dst = G + e * n;
    index_t q = 0;
    for (; q + kLanes <= n; q += kLanes) Ops<Vec>::store(dst + q, Ops<Vec>::load(src + q));
    for (; q < n; ++q) dst[q] = src[q];
  }
  // t = sum of P over the group's (row, column) pairs, row outer, column inner.
  double t = 0.0;
  if (st.uniform && k <= 8) {
    t = small_block_sum(G[rows[k >= 2 ? 1 : 0]], G[rows[0]], k);
  } else {
    for (index_t a = 0; a < k; ++a) {
      const double *row = G + a * n;
      for (index_t b = 0; b < k; ++b) t = t + row[rows[b]];
    }
  }
  // u after t in the program: independent of t's chain of k^2 additions, it runs in its
  // shadow, and the corrections, which wait for c, start with every u ready.
  double *const u = st.U;
  const double mass = all_u(st.P, rows, n, k, st.sqrt_A, u);
  const double c = t * st.call.A + 1.0;
  *D = *D * c;
  switch (n % kLanes == 0 ? n / kLanes : 0) {
    case 1: correct_all_rows<1>(st.P, G, u, n, k, c); break;
    case 2: correct_all_rows<2>(st.P, G, u, n, k, c); break;
    case 3: correct_all_rows<3>(st.P, G, u, n, k, c); break;
    case 4: correct_all_rows<4>(st.P, G, u, n, k, c); break;
    default: correct_all_rows<0>(st.P, G, u, n, k, c); break;
  }
  st.bound_after(mass, k, c);
}

// The dense fast update with one row of W/c per distinct value of u.
inline void update_classified(Build &st, const std::int32_t *rows, index_t k, double *D) {
  const index_t n = st.n;
  // U holds the distinct values of u (n doubles), n unused, each row's class (n int32) and
  // every row's u (n): 4n doubles, within n^2 for n >= 4.
  double *u = st.U;
  std::int32_t *cls = reinterpret_cast<std::int32_t *>(st.U + 2 * n);
  // t = sum of P over the group's (row, column) pairs, row outer, column inner: first in the
  // program, so that its chain of k^2 additions runs under the classification.
  double t = 0.0;
  for (index_t a = 0; a < k; ++a) {
    const double *row = st.P + rows[a] * n;
    for (index_t b = 0; b < k; ++b) t = t + row[rows[b]];
  }
  // Every u_p first (into U + 3n, past the classes), then their classes, row by row.
  double *const raw = st.U + 3 * n;
  all_u(st.P, rows, n, k, st.sqrt_A, raw);
  // Rows with equal u come in stretches: the class of the previous row is tried first.
  index_t nd = 0;
  std::int32_t last = -1;
  for (index_t p = 0; p < n; ++p) cls[p] = last = place_of(u, 0, &nd, raw[p], last);
  const double c = t * st.call.A + 1.0;
  *D = *D * c;
  corrections(st.P, n, n, rows, k, u, nd, c, st.W, n);
  subtract_rows(st.P, st.W, cls, n);
  st.update_bound(u, nd, k, c);
}

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LIKE_DENSE_INL_H_

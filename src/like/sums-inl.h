// The exact sums that the fast strategies share, for one target: copies of one term summed
// in order, the k^2 entries of a group's block summed as the literal update sums them, a
// value's class by its bit pattern, and the sums of u and W/c of a group whose block of P is
// one value off its diagonal and one on it.
//
// Method: each function forms, term by term and in the literal order, the sum that the literal
// update would form from the entries it stands for; only the reading of those entries is left
// out (they are known to be equal). Vector lanes hold independent sums, never parts of one.
// Special cases: none; the terms may be any doubles (the callers keep them finite).
// Cost: one addition per term, as the literal sums; the searches by bit pattern are linear in
// the number of distinct values.
#ifndef KORVAL_LIKE_SUMS_INL_H_
#define KORVAL_LIKE_SUMS_INL_H_

#include <cstdint>

#include "common/offsets.h"
#include "common/target.h"

#include "common/simd-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

inline std::uint64_t bits_of(double x) {
  std::uint64_t u;
  __builtin_memcpy(&u, &x, sizeof u);
  return u;
}

inline bool finite(double x) { return x - x == 0.0; }

// acc[d] + term[d] + ... + term[d] (k copies, one addition after another) for d < ND: the sum
// of k equal terms as the literal order forms it. Unrolled, and the few copies of most groups
// without a loop: the loop's control would cost as much as its additions.
template <int ND, class V>
__attribute__((always_inline)) inline void add_copies(V *acc, const V *term, index_t k) {
  const auto add = [&] {
    for (int d = 0; d < ND; ++d) acc[d] = acc[d] + term[d];
  };
  switch (k) {
    case 4: add(); [[fallthrough]];
    case 3: add(); [[fallthrough]];
    case 2: add(); [[fallthrough]];
    case 1: add(); break;
    default:
      index_t e = 0;
      for (; e + 4 <= k; e += 4) {
        add();
        add();
        add();
        add();
      }
      for (; e < k; ++e) add();
  }
}

// k copies of `term` summed from 0.0.
template <class V>
__attribute__((always_inline)) inline V copies(V term, index_t k) {
  V sum = Ops<V>::set(0.0);
  add_copies<1>(&sum, &term, k);
  return sum;
}


// t of a group whose block of P is o off the diagonal and dv on it: the k^2 values added row by
// row, in the literal order, without reading them.
inline double block_sum(double o, double dv, index_t k) {
  double t = 0.0;
  for (index_t a = 0; a < k; ++a) {
    for (index_t b = 0; b < a; ++b) t = t + o;
    t = t + dv;
    for (index_t b = a + 1; b < k; ++b) t = t + o;
  }
  return t;
}

// block_sum for k <= 8, without loops.
template <int K>
inline double block_sum_of(double o, double dv) {
  double t = 0.0;
#pragma GCC unroll 8
  for (int a = 0; a < K; ++a) {
#pragma GCC unroll 8
    for (int b = 0; b < K; ++b) t = t + (a == b ? dv : o);
  }
  return t;
}
inline double small_block_sum(double o, double dv, index_t k) {
  switch (k) {
    case 1: return block_sum_of<1>(o, dv);
    case 2: return block_sum_of<2>(o, dv);
    case 3: return block_sum_of<3>(o, dv);
    case 4: return block_sum_of<4>(o, dv);
    case 5: return block_sum_of<5>(o, dv);
    case 6: return block_sum_of<6>(o, dv);
    case 7: return block_sum_of<7>(o, dv);
    default: return block_sum_of<8>(o, dv);
  }
}

// The place of `value` among vals[from..*end) by bit pattern (hint, a place or -1, tried
// first: equal values come in stretches), appended there if it is new.
inline std::int32_t place_of(double *vals, index_t from, index_t *end, double value,
                             std::int32_t hint) {
  const std::uint64_t b = bits_of(value);
  if (hint >= 0 && bits_of(vals[hint]) == b) return hint;
  index_t z = from;
  while (z < *end && bits_of(vals[z]) != b) ++z;
  if (z == *end) vals[(*end)++] = value;
  return static_cast<std::int32_t>(z);
}

// out_d[q] = (k copies of u_d * row[q], summed from 0.0) / c for q < width and ND values u_d:
// the correction sums of a group whose rows all hold `row` at the columns summed over. Whole
// registers run up to `whole` (a multiple of the lanes, which may pass width when the rows have
// room), the rest one by one.
template <int ND>
inline void repeated_row(const double *row, index_t width, index_t whole, index_t k,
                         const double *u, double c, double *out, index_t out_stride) {
  using O = Ops<Vec>;
  const Vec cv = O::set(c);
  Vec uv[ND];
  for (int d = 0; d < ND; ++d) uv[d] = O::set(u[d]);
  index_t q = 0;
  for (; q < whole; q += kLanes) {
    const Vec pv = O::load(row + q);
    Vec term[ND], acc[ND];
    for (int d = 0; d < ND; ++d) {
      term[d] = uv[d] * pv;
      acc[d] = O::set(0.0);
    }
    add_copies<ND>(acc, term, k);
    for (int d = 0; d < ND; ++d) O::store(out + d * out_stride + q, acc[d] / cv);
  }
  for (; q < width; ++q) {
    for (int d = 0; d < ND; ++d) {
      out[d * out_stride + q] = copies(u[d] * row[q], k) / c;
    }
  }
}

inline void repeated_rows(const double *row, index_t width, index_t whole, index_t k,
                          const double *u, index_t nd, double c, double *out,
                          index_t out_stride) {
  index_t d = 0;
  for (; d + 6 <= nd; d += 6)
    repeated_row<6>(row, width, whole, k, u + d, c, out + d * out_stride, out_stride);
  double *o = out + d * out_stride;
  switch (nd - d) {
    case 5: return repeated_row<5>(row, width, whole, k, u + d, c, o, out_stride);
    case 4: return repeated_row<4>(row, width, whole, k, u + d, c, o, out_stride);
    case 3: return repeated_row<3>(row, width, whole, k, u + d, c, o, out_stride);
    case 2: return repeated_row<2>(row, width, whole, k, u + d, c, o, out_stride);
    case 1: return repeated_row<1>(row, width, whole, k, u + d, c, o, out_stride);
    default: return;
  }
}

// u of R classes of rows whose values at a group's k columns are col[x * stride] for class x:
// k copies of (col[x * stride] sqrt(A)) sqrt(A) each, kLanes classes at a time.
inline void classes_u(const double *col, index_t stride, index_t R, index_t k, double sa,
                      double *u) {
  using O = Ops<Vec>;
  const Vec sav = O::set(sa);
  index_t x = 0;
  for (; x + kLanes <= R; x += kLanes) {
    Vec pv;
    if (stride == 1) {
      pv = O::load(col + x);
    } else {
      for (int l = 0; l < kLanes; ++l) pv[l] = col[(x + l) * stride];
    }
    const Vec term = (pv * sav) * sav;
    O::store(u + x, copies(term, k));
  }
  for (; x < R; ++x) {
    const double term = (col[x * stride] * sa) * sa;
    u[x] = copies(term, k);
  }
}

// u of a group's k rows when its block of P is o off the diagonal and dv on it, from their
// terms off_term = (o sqrt(A)) sqrt(A) and diag_term: out[e] = the sum over f < k, ascending, of
// (f == e ? diag_term : off_term). kLanes places at a time: lane l starts from the prefix of place
// e + l plus the diagonal term and needs k - 1 - e - l more off-diagonal terms; the lanes with
// fewer take -0.0, which adds nothing, in the last steps.
inline void group_rows_u(double off_term, double diag_term, index_t k, double *out) {
  using O = Ops<Vec>;
  const Vec offv = O::set(off_term);
  double prefix = 0.0;
  index_t e = 0;
  for (; e + kLanes <= k; e += kLanes) {
    Vec sum;
    for (int l = 0; l < kLanes; ++l) {
      sum[l] = prefix + diag_term;
      prefix = prefix + off_term;
    }
    for (index_t f = e + kLanes; f < k; ++f) sum = sum + offv;
    for (int extra = 1; extra < kLanes; ++extra) {
      Vec add = O::set(-0.0);  // (every lane is set below; GCC cannot tell at eight lanes)
      for (int l = 0; l < kLanes; ++l) add[l] = l <= kLanes - 1 - extra ? off_term : -0.0;
      sum = sum + add;
    }
    O::store(out + e, sum);
  }
  for (; e < k; ++e) {
    double sum = prefix + diag_term;
    for (index_t f = e + 1; f < k; ++f) sum = sum + off_term;
    out[e] = sum;
    prefix = prefix + off_term;
  }
}

// The corrections at a group's own k columns when its block of P is `off` off the diagonal and
// `diag` on it: for the values u_d, the sum over f < k of u_d * (f == e ? diag : off), over c,
// vectorised across d. ByPlace: value d of place e at out[e * stride + d]; else at
// out[d * stride + e]. The sums before place e are the running prefix.
template <class V, bool ByPlace>
inline void group_columns_one(const double *u, index_t k, double off, double diag, double c,
                              double *out, index_t stride) {
  using O = Ops<V>;
  constexpr int L = O::kWidth;
  const V uv = O::load(u), ov = O::set(off), dgv = O::set(diag), cv = O::set(c);
  const V off_term = uv * ov, diag_term = uv * dgv;
  const auto put = [&](index_t e, V sum) {
    const V r = sum / cv;
    if constexpr (ByPlace || L == 1) {
      O::store(out + (ByPlace ? e * stride : e), r);
    } else {
      for (int l = 0; l < L; ++l) out[l * stride + e] = r[l];
    }
  };
  // Four places at a time, so that four chains of additions run side by side: place e + b
  // adds k - 1 - e - b copies of one term to its start, in any grouping of the steps.
  V prefix = O::set(0.0);
  index_t e = 0;
  for (; e + 4 <= k; e += 4) {
    V sum[4];
    for (int b = 0; b < 4; ++b) {
      sum[b] = prefix + diag_term;
      prefix = prefix + off_term;
    }
    for (index_t f = e + 4; f < k; ++f)
      for (int b = 0; b < 4; ++b) sum[b] = sum[b] + off_term;
    for (int b = 0; b < 3; ++b)
      for (int extra = b; extra < 3; ++extra) sum[b] = sum[b] + off_term;
    for (int b = 0; b < 4; ++b) put(e + b, sum[b]);
  }
  for (; e < k; ++e) {
    V sum = prefix + diag_term;
    for (index_t f = e + 1; f < k; ++f) sum = sum + off_term;
    put(e, sum);
    prefix = prefix + off_term;
  }
}

// group_columns_one for nd values of u, row d of the output at out + d * out_stride.
inline void group_columns_of_w(const double *u, index_t nd, double off, double diag,
                               index_t k, double c, double *out, index_t out_stride) {
  index_t d = 0;
  for (; d + kLanes <= nd; d += kLanes)
    group_columns_one<Vec, false>(u + d, k, off, diag, c, out + d * out_stride, out_stride);
  for (; d < nd; ++d)
    group_columns_one<double, false>(u + d, k, off, diag, c, out + d * out_stride, out_stride);
}


// u[i] = the u of row from[i] for i < count, kLanes rows at a time, where P has the block form
// (see the row table): a row outside the group holds one value at every group column (r0 one
// of them), so its u adds k copies of one term.
inline void rows_u(const double *P, index_t n, const std::int32_t *from, index_t count,
                   index_t r0, index_t k, double sa, double *u) {
  using O = Ops<Vec>;
  const Vec sav = O::set(sa);
  index_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    Vec pv = O::set(0.0);  // every lane is set below
    for (int l = 0; l < kLanes; ++l) pv[l] = P[from[i + l] * n + r0];
    const Vec term = (pv * sav) * sav;
    O::store(u + i, copies(term, k));
  }
  for (; i < count; ++i) {
    const double term = (P[from[i] * n + r0] * sa) * sa;
    u[i] = copies(term, k);
  }
}

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LIKE_SUMS_INL_H_

// The quadratic forms and densities of the rows, for one target, once P and D are built.
//
// Method: Q = sum_p x_p * (sum_q x_q P[q][p]), both sums from 0.0 in ascending order, and
// dens = exp(-0.5 Q) / (sqrt(D) * pow(kSqrtTwoPi, n)). For runs of rows sharing P, vectorised
// across rows (common/forms-inl.h, each lane a row), rows read in place when consecutive,
// else gathered; for a single row, vectorised across p, the a_p = sum_q x_q P[q][p] of the
// literal form being independent sums.
// Special cases: none (IEEE propagation).
// Cost: n^2 multiply-adds per row.
#ifndef KORVAL_LIKE_DENSITIES_INL_H_
#define KORVAL_LIKE_DENSITIES_INL_H_

#include <cmath>
#include <cstdint>

#include "common/offsets.h"
#include "common/target.h"
#include "like/like_kernel.h"

#include "common/forms-inl.h"
#include "common/simd-inl.h"
#include "like/state-inl.h"
#include "like/sums-inl.h"
#include "like/table_out-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

// The rows of P for a quadratic form: dense (row q at P + q n); the row table's are TableRows
// (row_table-inl.h), the row of q's class with the diagonal apart.
struct DenseRows {
  static constexpr bool kDiagonalApart = false;
  const double *P;
  index_t n;
  const double *row(index_t q) const { return P + q * n; }
  double diagonal(index_t) const { return 0.0; }
};

// Q of one row in P, read in place (x_q at x[q * stride]): a_p = sum_q x_q P[q][p] vectorised
// across p, x_q broadcast from memory, so the row is not gathered first. With the diagonal
// apart, P[q][q] takes its place in the register that holds column q by a blend (with_lane).
//
// form_fixed: the dense rows of NV whole registers (n = NV kLanes), all the sums of a row in
// registers through one pass over q, x_q broadcast once.
template <int NV>
__attribute__((always_inline)) inline double form_fixed(const double *x, index_t stride,
                                                       const double *P) {
  using O = Ops<Vec>;
  constexpr index_t n = NV * kLanes;
  Vec acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = O::set(0.0);
#pragma GCC unroll 16
  for (index_t q = 0; q < n; ++q) {
    const Vec xq = O::set(x[q * stride]);
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] + xq * O::load(P + q * n + v * kLanes);
  }
  double Q = 0.0;
  for (int v = 0; v < NV; ++v) {
    Vec xp;
    for (int l = 0; l < kLanes; ++l) xp[l] = x[(v * kLanes + l) * stride];
    const Vec a = acc[v] * xp;
    for (int l = 0; l < kLanes; ++l) Q = Q + a[l];
  }
  return Q;
}

template <class Rows>
__attribute__((always_inline)) inline double form_one(const double *x, index_t stride,
                                                     const Rows &rows, index_t n) {
  using O = Ops<Vec>;
  if constexpr (!Rows::kDiagonalApart) {
    switch (n % kLanes == 0 ? n / kLanes : 0) {
      case 1: return form_fixed<1>(x, stride, rows.P);
      case 2: return form_fixed<2>(x, stride, rows.P);
      case 3: return form_fixed<3>(x, stride, rows.P);
      default: break;
    }
  }
  constexpr int kBlock = 4;
  const auto xs = [&](index_t p) {
    Vec v;
    for (int l = 0; l < kLanes; ++l) v[l] = x[(p + l) * stride];
    return v;
  };
  double Q = 0.0;
  index_t p = 0;
  for (; p + kBlock * kLanes <= n; p += kBlock * kLanes) {
    Vec acc[kBlock];
    for (int b = 0; b < kBlock; ++b) acc[b] = O::set(0.0);
    for (index_t q = 0; q < n; ++q) {
      const Vec xq = O::set(x[q * stride]);
      const double *row = rows.row(q) + p;
      Vec v[kBlock];
      for (int b = 0; b < kBlock; ++b) v[b] = O::load(row + b * kLanes);
      if constexpr (Rows::kDiagonalApart) {
        const index_t at = q - p;
        if (at >= 0 && at < kBlock * kLanes) {
          const double dq = rows.diagonal(q);
          for (int b = 0; b < kBlock; ++b) v[b] = with_lane(v[b], at - b * kLanes, dq);
        }
      }
      for (int b = 0; b < kBlock; ++b) acc[b] = acc[b] + xq * v[b];
    }
    for (int b = 0; b < kBlock; ++b) {
      const Vec a = acc[b] * xs(p + b * kLanes);
      for (int l = 0; l < kLanes; ++l) Q = Q + a[l];
    }
  }
  for (; p + kLanes <= n; p += kLanes) {
    Vec acc = O::set(0.0);
    for (index_t q = 0; q < n; ++q) {
      Vec v = O::load(rows.row(q) + p);
      if constexpr (Rows::kDiagonalApart) {
        const index_t at = q - p;
        if (at >= 0 && at < kLanes) v = with_lane(v, at, rows.diagonal(q));
      }
      acc = acc + O::set(x[q * stride]) * v;
    }
    const Vec a = acc * xs(p);
    for (int l = 0; l < kLanes; ++l) Q = Q + a[l];
  }
  for (; p < n; ++p) {
    double a = 0.0;
    for (index_t q = 0; q < n; ++q) {
      const double v = Rows::kDiagonalApart && q == p ? rows.diagonal(q) : rows.row(q)[p];
      a = a + x[q * stride] * v;
    }
    a = a * x[p * stride];
    Q = Q + a;
  }
  return Q;
}

// Q of one row in the P of a grouping that shares the build of another (driver-inl.h), whose
// P is Pa read through the map of the columns: Pb[q][p] = Pa[map q][map p]. The sums
// a_p = sum_q x_q Pb[q][p] are formed in Pa's columns, a'_r = sum_q x_q Pa[map q][r] with q
// ascending (so a_p = a'_{map p}), vectorised across r and the rows of Pa read in place; then
// Q = sum_p a'_{map p} * x_p with p ascending, as the literal form. a: n doubles of room.
inline double form_mapped(const double *x, index_t stride, const double *Pa,
                          const std::int32_t *map, index_t n, double *a) {
  using O = Ops<Vec>;
  constexpr int kBlock = 4;
  index_t r = 0;
  for (; r + kBlock * kLanes <= n; r += kBlock * kLanes) {
    Vec acc[kBlock];
    for (int b = 0; b < kBlock; ++b) acc[b] = O::set(0.0);
    for (index_t q = 0; q < n; ++q) {
      const Vec xq = O::set(x[q * stride]);
      const double *row = Pa + static_cast<index_t>(map[q]) * n + r;
      for (int b = 0; b < kBlock; ++b) acc[b] = acc[b] + xq * O::load(row + b * kLanes);
    }
    for (int b = 0; b < kBlock; ++b) O::store(a + r + b * kLanes, acc[b]);
  }
  for (; r + kLanes <= n; r += kLanes) {
    Vec acc = O::set(0.0);
    for (index_t q = 0; q < n; ++q)
      acc = acc + O::set(x[q * stride]) * O::load(Pa + static_cast<index_t>(map[q]) * n + r);
    O::store(a + r, acc);
  }
  for (; r < n; ++r) {
    double sum = 0.0;
    for (index_t q = 0; q < n; ++q) sum = sum + x[q * stride] * Pa[static_cast<index_t>(map[q]) * n + r];
    a[r] = sum;
  }
  double Q = 0.0;
  for (index_t p = 0; p < n; ++p) Q = Q + a[map[p]] * x[p * stride];
  return Q;
}

// The densities of the rows order[first..last), which share P and D, put in slot `slot` of the
// table's writes (table_out-inl.h).
class RunForms {
 public:
  RunForms(const LikeCall &call, TableOut *out, const double *P, double *buffer,
           index_t buffer_doubles)
      : c_(call), out_(out), P_(P), buffer_(buffer), room_(buffer_doubles) {}

  void densities(index_t first, index_t last, index_t slot, double denom) {
    const index_t n = c_.n;
    index_t e = first;
    if (last - e >= 3 * kLanes) e = blocks<3>(e, last, slot, denom);
    if (last - e >= kLanes) e = blocks<1>(e, last, slot, denom);
    for (; e < last; ++e) {
      const index_t i = c_.order[e];
      const double Q = form_one(c_.data + at(i, 0, c_.N), c_.N, DenseRows{P_, n}, n);
      out_->put(e, slot, std::exp(-0.5 * Q) / denom);
    }
  }

 private:
  // Blocks of NV registers of rows: read in place when the rows are consecutive, else gathered.
  template <int NV>
  index_t blocks(index_t e, index_t last, index_t slot, double denom) {
    constexpr index_t R = NV * kLanes;
    const index_t n = c_.n;
    const bool can_gather = R * n <= room_;
    double Q[R];
    for (; e + R <= last; e += R) {
      const index_t i0 = c_.order[e];
      const bool consecutive = c_.order[e + R - 1] == i0 + R - 1;
      if (consecutive) {
        form_block<Vec, NV>(c_.data + i0, c_.N, P_, n, Q);
      } else if (can_gather) {
        for (index_t q = 0; q < n; ++q)
          for (index_t l = 0; l < R; ++l) buffer_[l + q * R] = c_.data[at(c_.order[e + l], q, c_.N)];
        form_block<Vec, NV>(buffer_, R, P_, n, Q);
      } else {
        return e;
      }
      double v[R];
      for (index_t l = 0; l < R; ++l) v[l] = std::exp(-0.5 * Q[l]) / denom;
      out_->put_all(e, R, slot, v);
    }
    return e;
  }

  const LikeCall &c_;
  TableOut *out_;
  const double *P_;
  double *buffer_;
  index_t room_;
};

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LIKE_DENSITIES_INL_H_

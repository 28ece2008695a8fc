// Register-blocked quadratic forms of a block of rows, for one target.
//
// Method: for NV registers of rows (lane l of register v holds row v*width + l) and a matrix M stored
// column-major (element (r, c) at M[r + c*d]), adds to each row's form
//   sum over r ascending of (sum over c ascending of x[c] * M(r, c)) * x[r],
// every sum from 0.0: one lane computes exactly the literal sums of one row. RB matrix rows are
// taken at a time (kFormRows), so NV*RB accumulators stay in registers (a GEMM without FMA);
// RB changes the order of no sum. Shared by product and by like, whose row-major precision
// matrix P is the column-major M with M(p, q) = P[q][p].
// Special cases: none; d = 0 leaves the sums at +0.0, and NaN and infinities flow through the
// products as in the literal order.
// Cost: NV*width rows in d^2 multiplies and adds per lane, kLanes lanes per instruction; each
// matrix element is broadcast once per block.
#ifndef KORVAL_COMMON_FORMS_INL_H_
#define KORVAL_COMMON_FORMS_INL_H_

#include "common/offsets.h"
#include "common/target.h"

#include "common/simd-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

// Adds sum over rr < RB of (sum_c x[c] * M(r + rr, c)) * x[r + rr] to the NV row sums.
template <class V, int NV, int RB>
inline void form_rows(const double *x, index_t N, const double *Mk, index_t d, index_t r,
                      V (&sum)[NV]) {
  using O = Ops<V>;
  V acc[RB][NV];
  for (int rr = 0; rr < RB; ++rr)
    for (int v = 0; v < NV; ++v) acc[rr][v] = O::set(0.0);
  for (index_t c = 0; c < d; ++c) {
    V xc[NV];
    for (int v = 0; v < NV; ++v) xc[v] = O::load(x + c * N + v * O::kWidth);
    const double *m = Mk + r + c * d;
    for (int rr = 0; rr < RB; ++rr) {
      const V mv = O::set(m[rr]);
      for (int v = 0; v < NV; ++v) acc[rr][v] = acc[rr][v] + xc[v] * mv;
    }
  }
  for (int rr = 0; rr < RB; ++rr)
    for (int v = 0; v < NV; ++v)
      sum[v] = sum[v] + acc[rr][v] * O::load(x + (r + rr) * N + v * O::kWidth);
}

// The last d - r < RB matrix rows, RB - 1 of them or fewer.
template <class V, int NV, int RB>
inline void form_tail(const double *x, index_t N, const double *Mk, index_t d, index_t r,
                      V (&sum)[NV]) {
  if constexpr (RB > 1) {
    if (d - r == RB - 1)
      form_rows<V, NV, RB - 1>(x, N, Mk, d, r, sum);
    else
      form_tail<V, NV, RB - 1>(x, N, Mk, d, r, sum);
  }
}

// Matrix rows a pass over the columns takes, so that NV * kFormRows accumulators, NV registers
// of x and a broadcast stay in registers: 3 with the 16 of SSE2 and AVX2, 6 with the 32 of
// AVX-512 (where four registers of rows then run about 25% more flops per cycle than with 3).
constexpr int kFormRows = kLanes == 8 ? 6 : 3;

// The forms of NV * width consecutive rows starting at x (= data + i) in matrix Mk.
template <class V, int NV, int RB = kFormRows>
inline void form_block(const double *x, index_t N, const double *Mk, index_t d, double *out) {
  using O = Ops<V>;
  V sum[NV];
  for (int v = 0; v < NV; ++v) sum[v] = O::set(0.0);
  index_t r = 0;
  for (; r + RB <= d; r += RB) form_rows<V, NV, RB>(x, N, Mk, d, r, sum);
  form_tail<V, NV, RB>(x, N, Mk, d, r, sum);
  for (int v = 0; v < NV; ++v) O::store(out + v * O::kWidth, sum[v]);
}

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_COMMON_FORMS_INL_H_

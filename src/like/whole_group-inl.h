// The one-group update, for one target: the fast update of a first group that holds every
// column (a grouping of one group), in place of the classed forms, which have no room for its
// classes.
//
// Method. P is still the start, o off the diagonal and dv on it, so every row is a group row,
// with u_e of the group rows' pattern (group_rows_u), and W/c at column f is u_e's pattern over
// the group's columns (group_columns_one), once per distinct u; t is block_sum(o, dv, n). The
// rows are the columns in order. P is left dense.
// Special cases: the driver's preconditions (dense-inl.h), k = n and no group applied yet, with
// P held by the row table or the class form (whose o and dg0 are passed in).
// Cost: (distinct u) n^2 / 2 additions, against (distinct u) n^2 multiply-adds for the dense
// update.
#ifndef KORVAL_LIKE_WHOLE_GROUP_INL_H_
#define KORVAL_LIKE_WHOLE_GROUP_INL_H_

#include <cstdint>

#include "common/assertions.h"
#include "common/offsets.h"
#include "common/target.h"

#include "common/simd-inl.h"
#include "like/state-inl.h"
#include "like/sums-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

inline void whole_group(Build &st, double o, double dv, double *D) {
  using O = Ops<Vec>;
  const index_t n = st.n;
  KORVAL_ASSERT(n >= 1 && st.bound_safe());
  const double sa = st.sqrt_A;
  double *const u = st.U;
  std::int32_t *const cls = reinterpret_cast<std::int32_t *>(st.U + n);
  group_rows_u((o * sa) * sa, (dv * sa) * sa, n, u);
  index_t nd = 0;
  std::int32_t last = -1;
  for (index_t e = 0; e < n; ++e) cls[e] = last = place_of(u, 0, &nd, u[e], last);
  const double t = block_sum(o, dv, n);
  const double c = t * st.call.A + 1.0;
  *D = *D * c;
  group_columns_of_w(u, nd, o, dv, n, c, st.W, n);
  const Vec ov = O::set(o);
  for (index_t e = 0; e < n; ++e) {
    double *row = st.P + e * n;
    const double *w = st.W + cls[e] * n;
    index_t q = 0;
    for (; q + kLanes <= n; q += kLanes) O::store(row + q, ov - O::load(w + q));
    for (; q < n; ++q) row[q] = o - w[q];
    row[e] = dv - w[e];
  }
  st.update_bound(u, nd, n, c);
}

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LIKE_WHOLE_GROUP_INL_H_

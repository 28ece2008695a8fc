// The literal fallback, for one target: the group update of precision.h, as the definition
// writes it, for every group that no fast strategy covers.
//
// Method: group_update_literal on the dense P (U = (P v) v^T, W = U P in full, t, c, then
// P - W/c), then one scan of P for what the fast strategies need to know of it: its bound, and
// whether it is NaN throughout (a P that has become NaN everywhere gives NaN densities whatever
// follows, so the build's remaining updates are skipped).
// Empty groups leave a finite P and D bitwise unchanged (v = 0, U = W = 0, c = 1) when A is
// finite, and the driver skips them. Otherwise two literal empty updates bring P to its fixed
// point (NaN wherever a non-finite entry reaches, which after two updates is everywhere), so a
// run of empty groups costs at most two.
// Special cases: exact by construction for any values: A infinite or negative, non-finite
// entries, overflow, n < kFastFrom.
// Cost: about 2 n^3 multiply-adds per group, and n^2 for the scan.
#ifndef KORVAL_LIKE_LITERAL_INL_H_
#define KORVAL_LIKE_LITERAL_INL_H_

#include <cstdint>

#include "common/assertions.h"
#include "common/target.h"
#include "like/precision.h"

#include "like/state-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

// After a literal update: P no longer has the start's symmetry; returns false when it is NaN
// throughout.
inline bool after_literal(Build &st) {
  st.uniform = false;
  const Scan r = st.rescan();
  st.all_nan = st.n >= 1 && r.all_nan;
  return !st.all_nan;
}

// The literal update of group j on the dense P.
inline bool literal_update(Build &st, std::int32_t j, double *D) {
  group_update_literal(st.P, D, st.g, j, st.call.A, st.sqrt_A, st.n, st.U, st.W);
  return after_literal(st);
}

// Groups done+1 .. done+gap, which carry no column, on the dense P: at most two literal
// updates reach the fixed point. Returns false when P has become NaN throughout.
inline bool literal_empty_groups(Build &st, std::int64_t done, std::int64_t gap, double *D) {
  KORVAL_ASSERT(gap >= 1);
  for (std::int64_t e = 0; e < gap && e < 2; ++e)
    group_update_literal(st.P, D, st.g, static_cast<std::int32_t>(done + 1 + e), st.call.A,
                         st.sqrt_A, st.n, st.U, st.W);
  return after_literal(st);
}

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LIKE_LITERAL_INL_H_

// Dense row classes, for one target: P stays dense, and its rows fall into classes whose
// every group's u is one value.
//
// Method. The classes of rows of the class form (class_form-inl.h) without its table: the rows
// of a class, having equal P off the diagonal at every column not yet grouped, have equal u for
// every group to come. So u is formed once per class, from one of its rows, and once per group
// row (sums-inl.h: copies of one term, the group rows' pattern); the group rows take new
// classes, one per distinct u among them, and each class has one row of W/c, at its own index.
// This replaces the search of every row's u among the distinct values. Any literal update ends
// the classes for the rest of the pair (the driver then takes update_classified).
// Special cases: the driver's preconditions (dense-inl.h) and room(k): R + k <= n, so that the
// new classes have rows of W.
// Cost per group of k columns: R k + k^2 for u and t, (R + new classes) k n for W/c, n^2 for
// the update. U holds the classes' u (n doubles), the rows they are read from, each row's class.
#ifndef KORVAL_LIKE_ROW_CLASSES_INL_H_
#define KORVAL_LIKE_ROW_CLASSES_INL_H_

#include <cstdint>

#include "common/assertions.h"
#include "common/offsets.h"
#include "common/target.h"
#include "like/plan.h"

#include "like/dense-inl.h"
#include "like/state-inl.h"
#include "like/sums-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

// The interface the driver calls: start, room, update; `on` while the classes last.
struct RowClasses {
  // Scratch: P and W as the dense update uses them; in U, the classes' u (n doubles) and each
  // row's class (n int32), within the classified dense update's share.
  static constexpr index_t kUPerColumn = u_doubles_per_column(Strategy::kRowClasses);

  // The classes of a dense start (one class of every row), when the plan classifies.
  void start(Build &st, bool classify) {
    on = classify;
    if (!on) return;
    rcl_ = reinterpret_cast<std::int32_t *>(st.U + st.n);
    KORVAL_ASSERT(rcl_ + st.n <= reinterpret_cast<std::int32_t *>(st.U + kUPerColumn * st.n));
    for (index_t p = 0; p < st.n; ++p) rcl_[p] = 0;
    R_ = 1;
    first0_ = 0;
  }

  // Whether the next group, of k columns, has rows of W for its new classes.
  bool room(const Build &st, const std::int32_t *rows, index_t k) const {
    (void)rows;  // any group's columns
    return on && R_ + k <= st.n;
  }

  // The fast update with row classes; needs R + k <= n, so that the new classes have rows of W.
  void update(Build &st, const std::int32_t *rows, index_t k, double *D) {
    KORVAL_ASSERT(room(st, rows, k) && k >= 1 && st.bound_safe());
    const index_t n = st.n, R = R_;
    double *const u = st.U;
    std::int32_t *const cls = rcl_, *const from = rcl_ + n;  // from: R + k
    // Each class's u is read from one of its rows (from[x], kept from the class's first group),
    // except class 0's: its rows' terms are k copies of the one value o that P holds between two
    // columns not yet grouped, read between two group columns or, for a group of one, between
    // it and another such column. (If class 0 has no member outside the group, its u is formed
    // all the same and its row of W/c is not read.) The group's block is o off the diagonal and
    // dv on it, which gives t.
    const double dv = st.P[rows[0] * (n + 1)];
    double o;
    if (k >= 2) {
      o = st.P[rows[0] * n + rows[1]];
    } else {
      index_t q = first0_;
      while (q < n && cls[q] != 0) ++q;
      first0_ = q;
      if (q == rows[0]) ++q;
      while (q < n && cls[q] != 0) ++q;
      o = st.P[rows[0] * n + (q < n ? q : rows[0])];
    }
    const double t = block_sum(o, dv, k);
    classes_u(&o, 0, 1, k, st.sqrt_A, u);
    rows_u(st.P, n, from + 1, R - 1, rows[0], k, st.sqrt_A, u + 1);
    group_rows_u((o * st.sqrt_A) * st.sqrt_A, (dv * st.sqrt_A) * st.sqrt_A, k, u + R);
    // New classes for the group's rows, one per distinct u among them (the last one first).
    index_t R2 = R;
    std::int32_t last = -1;
    for (index_t e = 0; e < k; ++e) {
      const index_t before = R2;
      last = place_of(u, R, &R2, u[R + e], last);
      if (R2 != before) from[last] = rows[e];
      cls[rows[e]] = last;
    }
    const double c = t * st.call.A + 1.0;
    *D = *D * c;
    corrections(st.P, n, n, rows, k, u, R2, c, st.W, n);
    subtract_rows(st.P, st.W, cls, n);
    R_ = R2;
    st.update_bound(u, R2, k, c);
  }

  bool on = false;
  std::int32_t *rcl_ = nullptr;
  index_t R_ = 0;
  index_t first0_ = 0;  // no row before it is in class 0
};

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LIKE_ROW_CLASSES_INL_H_

// The class form, for one target: P held as a table over classes of rows and of columns, each
// group's fast update working on the table.
//
// Method.
// Off its diagonal, P takes few distinct values: P[p][q] = T[rc[p]][cc[q]] for p != q, with
// row classes rc, column classes cc and a table T of R x C values. The start step is one class
// of each, class 0, with T[0][0] the off-diagonal value. Rows and columns that have not yet
// been in a group stay in class 0 and keep one diagonal value, dg0, so a group's rows are all
// of row class 0 and its columns of column class 0 (the groups are disjoint), and its block
// of P is o = T[0][0] off the diagonal and dg0 on it. The fast update then keeps the form
// exactly, and most of its sums add copies of one term:
//   u of the rows of class x outside the group: k copies of (T[x][0] sqrt(A)) sqrt(A);
//   u of group row e: the term of o, with the term of dg0 at place e;
//   row d of W/c at a column of class y: k copies of u_d T[0][y], over c;
//   row d of W/c at group column e: u_d o, with u_d dg0 at place e, over c;
// and the group's rows (columns) move to new classes, one per distinct value of u (column of
// W/c). Every value is formed by the operations, in the order, of the dense fast update, so P
// expanded from the form has the same bits. Rows leave class 0 only, so no other class ever
// empties, and at most n classes are added.
// Cost per group of k columns: R k + k^2 for u and t, (distinct u) (C + k) k additions for
// W/c, R C for the update, and the diagonals of the rows grouped so far; the dense form costs
// n^2 for the update alone.
//
// Storage: T in W (stride n), the rows of W/c in P (stride n), the rest in U (8n doubles).
// Anything the fast update does not cover expands P and continues in the dense form.
// Special cases: the driver's preconditions (dense-inl.h); a group that does not fit (room)
// expands P for the dense updates.
#ifndef KORVAL_LIKE_CLASS_FORM_INL_H_
#define KORVAL_LIKE_CLASS_FORM_INL_H_

#include <cstdint>

#include "common/assertions.h"
#include "common/offsets.h"
#include "common/target.h"
#include "like/plan.h"

#include "common/simd-inl.h"
#include "like/state-inl.h"
#include "like/sums-inl.h"
#include "like/whole_group-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

// The interface the driver calls: start, room, update, takes_whole and whole, expand; `on`
// while P is held in the form.
struct ClassForm {
  // Scratch: T in W, the rows of W/c in P; in U, dg, ux, uval (n doubles each) and rc, cc,
  // rdist, grouped (n int32 each), tmp (4n int32).
  static constexpr index_t kUPerColumn = u_doubles_per_column(Strategy::kClassForm);

  // The start step in the class form: one class of rows, one of columns.
  void start(Build &st, double off, double diag) {
    on = true;
    const index_t n = st.n;
    dg_ = st.U;
    ux_ = st.U + n;
    uval_ = st.U + 2 * n;
    // (U + 3n: n doubles unused.)
    std::int32_t *ip = reinterpret_cast<std::int32_t *>(st.U + 4 * n);
    rc_ = ip;
    cc_ = ip + n;
    rdist_ = ip + 2 * n;
    grouped_ = ip + 3 * n;
    tmp_ = ip + 4 * n;  // 4n
    KORVAL_ASSERT(tmp_ + 4 * n <= reinterpret_cast<std::int32_t *>(st.U + kUPerColumn * n));
    for (index_t p = 0; p < n; ++p) {
      rc_[p] = 0;
      cc_[p] = 0;
    }
    st.W[0] = off;
    dg0_ = diag;
    R_ = 1;
    C_ = 1;
    ngrouped_ = 0;
  }

  // The dense P from the class form: one gathered row per row class, copied to its other rows.
  void expand(Build &st) {
    using O = Ops<Vec>;
    on = false;
    const index_t n = st.n;
    // (P, T and the class arrays in U do not overlap.)
    double *__restrict P = st.P;
    const double *__restrict T = st.W;
    const std::int32_t *__restrict rc = rc_, *__restrict cc = cc_;
    std::int32_t *__restrict first = tmp_;
    for (index_t x = 0; x < R_; ++x) first[x] = -1;
    for (index_t p = 0; p < n; ++p) {
      double *__restrict row = P + p * n;
      const std::int32_t x = rc[p];
      if (first[x] < 0) {
        const double *t = T + x * n;
        index_t q = 0;
        for (; q + 4 <= n; q += 4) {
          const double a = t[cc[q]], b = t[cc[q + 1]], c = t[cc[q + 2]], d = t[cc[q + 3]];
          row[q] = a;
          row[q + 1] = b;
          row[q + 2] = c;
          row[q + 3] = d;
        }
        for (; q < n; ++q) row[q] = t[cc[q]];
        first[x] = static_cast<std::int32_t>(p);
      } else {
        const double *src = P + first[x] * n;
        index_t q = 0;
        for (; q + kLanes <= n; q += kLanes) O::store(row + q, O::load(src + q));
        for (; q < n; ++q) row[q] = src[q];
      }
    }
    const double d0 = dg0_;
    for (index_t p = 0; p < n; ++p) P[p * n + p] = d0;
    for (index_t g = 0; g < ngrouped_; ++g) P[grouped_[g] * (n + 1)] = dg_[grouped_[g]];
  }

  // Whether columns a and b of the rows of W/c are bitwise equal over the nd rows.
  bool same_column(const Build &st, const double *V, index_t a, index_t b, index_t nd) const {
    for (index_t d = 0; d < nd; ++d)
      if (bits_of(V[d * st.n + a]) != bits_of(V[d * st.n + b])) return false;
    return true;
  }

  // Whether the group's rows and columns are all still in class 0. They are (see above); the
  // check costs k.
  bool fresh(const std::int32_t *rows, index_t k) const {
    for (index_t e = 0; e < k; ++e)
      if (rc_[rows[e]] != 0 || cc_[rows[e]] != 0) return false;
    return true;
  }

  // Whether the group of k columns rows[0..k) fits the class form: its new classes within n, and
  // its rows and columns all still in class 0.
  bool room(const Build &st, const std::int32_t *rows, index_t k) const {
    return R_ + k <= st.n && C_ + k <= st.n && fresh(rows, k);
  }

  // Whether a group of k columns may take the one-group update: all n, none grouped yet.
  bool takes_whole(const Build &st, index_t k) const { return k == st.n && ngrouped_ == 0; }

  // The one-group update (whole_group-inl.h) from the start in the form; P is left dense.
  void whole(Build &st, double *D) {
    on = false;
    whole_group(st, st.W[0], dg0_, D);
  }

  // The fast update for a group of k columns rows[0..k), in the class form; needs room.
  void update(Build &st, const std::int32_t *rows, index_t k, double *D) {
    KORVAL_ASSERT(on && k >= 1 && room(st, rows, k) && st.bound_safe());
    using O = Ops<Vec>;
    const index_t n = st.n, R = R_, C = C_;
    const double sa = st.sqrt_A, o = st.W[0], dv = dg0_;
    double *const T = st.W, *const V = st.P;
    // u of the row classes, read at column class 0.
    classes_u(T, n, R, k, sa, ux_);
    // u of the group rows.
    group_rows_u((o * sa) * sa, (dv * sa) * sa, k, ux_ + R);
    const double t = block_sum(o, dv, k);
    const double c = t * st.call.A + 1.0;
    *D = *D * c;

    // The distinct values of u: one per row class with members outside the group (rdist_; -1
    // for class 0 when the group holds all its rows), one per group row. Class 0 holds exactly
    // the rows not yet grouped.
    const bool zero_stays = n - ngrouped_ > k;
    index_t nd = 0;
    std::int32_t hint = -1;
    for (index_t x = 0; x < R; ++x)
      rdist_[x] = hint = x == 0 && !zero_stays ? -1 : place_of(uval_, 0, &nd, ux_[x], hint);
    std::int32_t *const group_dist = tmp_;
    for (index_t e = 0; e < k; ++e) group_dist[e] = hint = place_of(uval_, 0, &nd, ux_[R + e], hint);

    // Rows of W/c: at the column classes (columns y < C), k copies; at the group's columns
    // (column C + e), the running prefix.
    // (Whole registers may pass column C: the group's columns follow there and overwrite them.)
    const index_t up = (C + kLanes - 1) / kLanes * kLanes;
    const index_t C_whole = up <= n ? up : C / kLanes * kLanes;
    repeated_rows(T, C, C_whole, k, uval_, nd, c, V, n);
    group_columns_of_w(uval_, nd, o, dv, k, c, V + C, n);

    // New column classes for the group's columns: one per distinct column of W/c, which stays
    // where it is (new class C + j reads column first_col[j] of W/c). (A group column never
    // rejoins class 0, even with the same column: class 0 stays the columns that have not been
    // in a group, with their one diagonal value.)
    std::int32_t *const new_cc = tmp_ + k;
    std::int32_t *const first_col = tmp_ + 3 * k;
    index_t C2 = C;
    for (index_t e = 0; e < k; ++e) {
      const index_t col = C + e;
      std::int32_t to = -1;
      for (index_t z = C; z < C2 && to < 0; ++z)
        if (same_column(st, V, first_col[z - C], col, nd)) to = static_cast<std::int32_t>(z);
      if (to < 0) {
        to = static_cast<std::int32_t>(C2++);
        first_col[to - C] = static_cast<std::int32_t>(col);
      }
      new_cc[e] = to;
    }
    // New row classes for the group's rows, likewise, one per distinct value of u.
    std::int32_t *const new_rc = tmp_ + 2 * k;
    index_t R2 = R;
    for (index_t e = 0; e < k; ++e) {
      const std::int32_t d = group_dist[e];
      std::int32_t to = -1;
      for (index_t z = R; z < R2 && to < 0; ++z)
        if (rdist_[z] == d) to = static_cast<std::int32_t>(z);
      if (to < 0) {
        to = static_cast<std::int32_t>(R2++);
        rdist_[to] = d;
      }
      new_rc[e] = to;
    }

    // T -= W/c. The new rows first, from row 0 (new classes come from class 0); then, row by
    // row, the new columns from column 0 before the old columns are updated in place.
    // Rows have room up to n: when the last register of columns fits, it runs whole (its lanes
    // past C see values that are overwritten or never read) and the new columns follow.
    const auto update_row = [&](double *dst, const double *src, const double *w) {
      const double first = src[0];
      index_t y = 0;
      for (; y < C_whole; y += kLanes) O::store(dst + y, O::load(src + y) - O::load(w + y));
      for (; y < C; ++y) dst[y] = src[y] - w[y];
      for (y = C; y < C2; ++y) dst[y] = first - w[first_col[y - C]];
    };
    for (index_t z = R; z < R2; ++z) update_row(T + z * n, T, V + rdist_[z] * n);
    for (index_t x = 0; x < R; ++x) {
      double *row = T + x * n;
      if (rdist_[x] < 0) {  // class 0 without members: read only by the u of the row classes
        for (index_t y = C; y < C2; ++y) row[y] = 0.0;
        continue;
      }
      update_row(row, row, V + rdist_[x] * n);
    }
    // The diagonals: P[p][p] -= (W/c)[p][p], from the column class of p for the rows outside
    // the group (one value for class 0) and from p's own column for the group's rows.
    for (index_t g = 0; g < ngrouped_; ++g) {
      const index_t p = grouped_[g];
      dg_[p] = dg_[p] - V[rdist_[rc_[p]] * n + cc_[p]];
    }
    for (index_t e = 0; e < k; ++e) {
      const index_t p = rows[e];
      dg_[p] = dv - V[group_dist[e] * n + C + e];
      rc_[p] = new_rc[e];
      cc_[p] = new_cc[e];
      grouped_[ngrouped_++] = static_cast<std::int32_t>(p);
    }
    if (zero_stays) dg0_ = dv - V[rdist_[0] * n];
    R_ = R2;
    C_ = C2;
    st.update_bound(uval_, nd, k, c);
  }

  bool on = false;
  index_t R_ = 0, C_ = 0, ngrouped_ = 0;
  double dg0_ = 0.0;
  double *dg_ = nullptr, *ux_ = nullptr, *uval_ = nullptr;
  std::int32_t *rc_ = nullptr, *cc_ = nullptr, *rdist_ = nullptr, *grouped_ = nullptr;
  std::int32_t *tmp_ = nullptr;
};

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LIKE_CLASS_FORM_INL_H_

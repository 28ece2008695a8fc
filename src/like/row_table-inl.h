// The row table, for one target: P held as one row of values per class of rows, the diagonal
// apart, and each group's fast update working on the classes.
//
// Method.
// The classes of rows of the class form (class_form-inl.h), with the columns kept whole: off its
// diagonal, P[p][q] = T[rc[p]][q], T holding one row of n values per class, and the diagonal
// apart (dg for the rows grouped so far, dg0 for the rest). Columns of T that are equal are held
// once: column q of T is column fc[q] of the table, all the columns not yet grouped being column
// 0, and a group's columns leave it for new ones, one per distinct column of their W/c. Rows
// that have not been in a group are class 0, so a group's rows are all class 0, the columns not
// yet grouped hold one value in each row of T, and the group's block of P is
// o = T[0][group column] off the diagonal and dg0 on it.
// As in the class form, the sums of the fast update become copies of one term:
//   u of class x: k copies of (T[x][r] sqrt(A)) sqrt(A), r a group column;
//   u of group row e: the term of o, with the term of dg0 at place e;
//   row d of W/c at a column q outside the group: k copies of u_d T[0][q], over c;
//   at group column e: u_d o, with u_d dg0 at place e, over c;
// and the group's rows take new classes, one per distinct u among them. Each class has its own
// row of W/c (values of different classes are not compared).
// W/c outside the group depends on the column only through T[0][q], which takes few values:
// the columns are kept in classes of equal T[0][q] (fy, per column of the table; class 0 the
// columns not yet grouped, whose value is o, and a group's columns leave it for new classes,
// one per distinct value), and W/c is formed once per (row class, column class), with its k
// additions and division.
// T is stored by column (T[x][q] at q cs + x, cs = column_stride(n) of plan.h: n, or a register
// less where n's columns would share few cache sets), so that the update of a column runs across
// the classes, reading W/c of its column class in place: no gather. Per group: R k + k^2 for u
// and t, (R + new classes)(C0 + k) k additions and divisions for W/c, R times the distinct
// columns (at most n) for T, against n^2 for the dense form's update alone. A single row's form
// reads T by rows, so T is turned once for it (rows); P that becomes dense (rows sharing P) is
// expanded from T directly.
// Storage: T in W (stride cs), W/c in P ((C0 + k) columns of R rounded up to whole registers),
// u, dg, the classes, the values of T[0] per column class and the columns' columns of T in U
// (7n doubles).
// Anything the fast update does not cover expands P and continues in the dense form.
// Special cases: the driver's preconditions (dense-inl.h); a group that does not fit (room),
// or whose columns are not the next of the grouping's, expands P for the dense updates.
// Cost: see above; expand and the turn of T for the forms are n^2 each.
#ifndef KORVAL_LIKE_ROW_TABLE_INL_H_
#define KORVAL_LIKE_ROW_TABLE_INL_H_

#include <algorithm>
#include <cstdint>

#include "common/assertions.h"
#include "common/offsets.h"
#include "common/target.h"
#include "like/plan.h"

#include "common/simd-inl.h"
#include "like/densities-inl.h"
#include "like/state-inl.h"
#include "like/sums-inl.h"
#include "like/whole_group-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

// T[q cs + b kLanes + l] -= w[at[q] + b kLanes + l] for q < n (the table's columns) and NB
// registers b: the row table's update of NB registers of classes in every column, each reading
// its column's W/c. With Fresh, the lanes set in fresh[b] are new classes, which start from
// class 0's value in the column, T0[q cs].
template <int NB, bool Fresh>
inline void subtract_blocks(double *T, const double *T0, const double *w, const std::int32_t *at,
                            index_t n, index_t cs, const Mask *fresh) {
  using O = Ops<Vec>;
  for (index_t q = 0; q < n; ++q) {
    double *col = T + q * cs;
    const double *wc = w + at[q];
    Vec v[NB];
    for (int b = 0; b < NB; ++b) v[b] = O::load(col + b * kLanes);
    if constexpr (Fresh) {
      const Vec first = O::set(T0[q * cs]);
      for (int b = 0; b < NB; ++b) v[b] = fresh[b] ? first : v[b];
    }
    for (int b = 0; b < NB; ++b) O::store(col + b * kLanes, v[b] - O::load(wc + b * kLanes));
  }
}

// subtract_blocks, taking the start of new classes only where the registers hold some.
template <int NB>
inline void subtract_blocks_of(bool any_fresh, double *T, const double *T0, const double *w,
                               const std::int32_t *at, index_t n, index_t cs, const Mask *fresh) {
  if (any_fresh)
    subtract_blocks<NB, true>(T, T0, w, at, n, cs, fresh);
  else
    subtract_blocks<NB, false>(T, T0, w, at, n, cs, fresh);
}

// The kLanes x kLanes block v (v[j][l]) transposed in place.
inline void transpose(Vec *v) {
#if KORVAL_LANES == 8
  // Pairs of lanes, then pairs of pairs, then halves: three rounds of eight shuffles.
  Vec a[8], b[8];
  for (int j = 0; j < 8; j += 2) {
    a[j] = __builtin_shufflevector(v[j], v[j + 1], 0, 8, 2, 10, 4, 12, 6, 14);
    a[j + 1] = __builtin_shufflevector(v[j], v[j + 1], 1, 9, 3, 11, 5, 13, 7, 15);
  }
  for (int j = 0; j < 8; j += 4) {
    b[j] = __builtin_shufflevector(a[j], a[j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    b[j + 1] = __builtin_shufflevector(a[j + 1], a[j + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    b[j + 2] = __builtin_shufflevector(a[j], a[j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    b[j + 3] = __builtin_shufflevector(a[j + 1], a[j + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int l = 0; l < 4; ++l) {
    v[l] = __builtin_shufflevector(b[l], b[l + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    v[l + 4] = __builtin_shufflevector(b[l], b[l + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
#elif KORVAL_LANES == 4
  const Vec t0 = __builtin_shufflevector(v[0], v[1], 0, 4, 2, 6);
  const Vec t1 = __builtin_shufflevector(v[0], v[1], 1, 5, 3, 7);
  const Vec t2 = __builtin_shufflevector(v[2], v[3], 0, 4, 2, 6);
  const Vec t3 = __builtin_shufflevector(v[2], v[3], 1, 5, 3, 7);
  v[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  v[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  v[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  v[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
#else
  const Vec t0 = __builtin_shufflevector(v[0], v[1], 0, 2);
  const Vec t1 = __builtin_shufflevector(v[0], v[1], 1, 3);
  v[0] = t0;
  v[1] = t1;
#endif
}

// The rows of P for a quadratic form when P is in the row table: the row of q's class, the
// diagonal apart (densities-inl.h).
struct TableRows {
  static constexpr bool kDiagonalApart = true;
  const double *T;
  const std::int32_t *rc;
  const double *dg;
  double dg0;
  index_t n;
  const double *row(index_t q) const { return T + rc[q] * n; }
  double diagonal(index_t q) const { return rc[q] == 0 ? dg0 : dg[q]; }
};

// A column of T starts on a whole register whatever the stride.
static_assert(kWidestLanes % kLanes == 0, "the shorter stride must be whole registers");

// The interface the driver calls: start, room, update, takes_whole and whole, expand, and
// rows and form for a single row's form; `on` while P is held in the table.
struct RowTable {
  // Scratch: T in W (stride cs), W/c in P; in U, u, dg, v0 (n doubles each) and rc, tmp, at,
  // fc, fy (n int32 each).
  static constexpr index_t kUPerColumn = u_doubles_per_column(Strategy::kRowTable);

  // The start step in the row table: one class of rows, one of columns.
  void start(Build &st, double off, double diag, const std::int32_t *cols) {
    on = true;
    const index_t n = st.n;
    cs_ = column_stride(n);
    u_ = st.U;
    dg_ = st.U + n;
    std::int32_t *ip = reinterpret_cast<std::int32_t *>(st.U + 2 * n);
    rc_ = ip;
    tmp_ = ip + n;
    v0_ = st.U + 4 * n;
    at_ = reinterpret_cast<std::int32_t *>(st.U + 5 * n);
    fc_ = reinterpret_cast<std::int32_t *>(st.U + 6 * n);
    fy_ = fc_ + n;
    KORVAL_ASSERT(fy_ + n <= reinterpret_cast<std::int32_t *>(st.U + kUPerColumn * n));
    for (index_t p = 0; p < n; ++p) {
      rc_[p] = 0;
      fc_[p] = 0;
    }
    st.W[0] = off;
    fy_[0] = 0;
    F_ = 1;
    v0_[0] = off;
    dg0_ = diag;
    R_ = 1;
    C0_ = 1;
    cols_ = cols;
    ngrouped_ = 0;
  }

  // Whether the group of k columns rows[0..k) is the grouping's next and fits the storage: its
  // classes, rounded up to whole registers, within a column of T, its new columns of T within
  // W, and its W/c within P.
  bool room(const Build &st, const std::int32_t *rows, index_t k) const {
    const index_t n = st.n, whole = (R_ + k + kLanes - 1) / kLanes * kLanes;
    return whole <= cs_ && C0_ + k <= n && F_ + k <= n && (C0_ + k) * whole <= n * n &&
           rows == cols_ + ngrouped_;
  }

  // Whether a group of k columns may take the one-group update: all n, none grouped yet.
  bool takes_whole(const Build &st, index_t k) const { return k == st.n && ngrouped_ == 0; }

  // The one-group update (whole_group-inl.h) from the start in the table; P is left dense.
  void whole(Build &st, double *D) {
    on = false;
    whole_group(st, v0_[0], dg0_, D);
  }

  // The dense P from the row table: row p is T's column entries of p's class, then the diagonal.
  // Eight columns of T at a time across every row of P (a cache line of each row), so that the
  // columns read stay in the cache whatever n's stride (column by column over each row of P,
  // a stride of a multiple of 2 KiB kept few cache sets for all n columns).
  void expand(Build &st) {
    on = false;
    const index_t n = st.n;
    constexpr index_t kStrip = 8;
    index_t q0 = 0;
    for (; q0 + kStrip <= n; q0 += kStrip) {
      const double *col[kStrip];
      for (index_t l = 0; l < kStrip; ++l) col[l] = st.W + fc_[q0 + l] * cs_;
      for (index_t p = 0; p < n; ++p) {
        const index_t x = rc_[p];
        double *dst = st.P + p * n + q0;
        for (index_t l = 0; l < kStrip; ++l) dst[l] = col[l][x];
      }
    }
    for (index_t p = 0; p < n; ++p) {
      const double *src = st.W + rc_[p];
      double *dst = st.P + p * n;
      for (index_t q = q0; q < n; ++q) dst[q] = src[fc_[q] * cs_];
      dst[p] = dg0_;
    }
    for (index_t g = 0; g < ngrouped_; ++g) st.P[cols_[g] * (n + 1)] = dg_[cols_[g]];
  }

  // T by rows, one row of n values per class, into P (no longer needed for W/c), for the forms.
  void rows(Build &st) {
    using O = Ops<Vec>;
    const index_t n = st.n, R = R_;
    index_t x = 0;
    for (; x + kLanes <= R; x += kLanes) {
      index_t q = 0;
      for (; q + kLanes <= n; q += kLanes) {
        Vec v[kLanes];
        for (int j = 0; j < kLanes; ++j) v[j] = O::load(st.W + fc_[q + j] * cs_ + x);
        transpose(v);
        for (int l = 0; l < kLanes; ++l) O::store(st.P + (x + l) * n + q, v[l]);
      }
      for (; q < n; ++q)
        for (int l = 0; l < kLanes; ++l) st.P[(x + l) * n + q] = st.W[fc_[q] * cs_ + x + l];
    }
    for (; x < R; ++x)
      for (index_t q = 0; q < n; ++q) st.P[x * n + q] = st.W[fc_[q] * cs_ + x];
  }

  // The fast update for the next group, rows[0..k) = cols[ngrouped..ngrouped+k), on the row
  // table; needs room.
  void update(Build &st, const std::int32_t *rows, index_t k, double *D) {
    KORVAL_ASSERT(on && room(st, rows, k) && k >= 1 && st.bound_safe());
    const index_t n = st.n, R = R_, C0 = C0_;
    const double sa = st.sqrt_A, o = v0_[0], dv = dg0_;
    double *const T = st.W, *const w = st.P, *const u = u_;
    std::int32_t *const new_cls = tmp_;
    const double t = block_sum(o, dv, k);
    // u of the classes, read at the group's columns: column 0 of T, the columns not yet grouped.
    classes_u(T, 1, R, k, sa, u);
    // u of the group rows (at u + R), each taking a new class per distinct value (the last one
    // first; the distinct values are gathered in place, from u + R).
    group_rows_u((o * sa) * sa, (dv * sa) * sa, k, u + R);
    index_t R2 = R;
    {
      std::int32_t last = -1;
      for (index_t e = 0; e < k; ++e) new_cls[e] = last = place_of(u, R, &R2, u[R + e], last);
    }
    const double c = t * st.call.A + 1.0;
    *D = *D * c;
    // W/c by column: column y < C0 (class y of the columns outside the group) at w + y S,
    // the group's column e at w + (C0 + e) S, each over the R2 row classes (lanes past R2 see
    // values that are never read).
    const index_t S = (R2 + kLanes - 1) / kLanes * kLanes;
    repeated_rows(u, R2, S, k, v0_, C0, c, w, S);
    for (index_t d = 0; d < S; d += kLanes)
      group_columns_one<Vec, true>(u + d, k, o, dv, c, w + C0 * S + d, S);
    // Where the W/c of T's column f starts: at[f], its column class's for the columns outside
    // the group. The group's columns leave T's column 0 for new ones, one per distinct column
    // of W/c among them (each compared with the new ones before it, the last first, and in a
    // group of more than kCompared columns with the last alone: equal ones mostly come next to
    // each other), each starting as a copy of column 0 before its update.
    std::int32_t *const at = at_;
    const index_t F = F_;
    for (index_t f = 0; f < F; ++f) at[f] = static_cast<std::int32_t>(fy_[f] * S);
    index_t F2 = F;
    constexpr index_t kCompared = 8;
    for (index_t e = 0; e < k; ++e) {
      const double *col = w + (C0 + e) * S;
      const index_t lowest = k > kCompared ? std::max(F2 - 1, F) : F;
      index_t f = F2 - 1;
      while (f >= lowest && __builtin_memcmp(w + at[f], col, R2 * sizeof(double)) != 0) --f;
      if (f >= lowest) {
        fc_[rows[e]] = static_cast<std::int32_t>(f);
        continue;
      }
      double *dst = T + F2 * cs_;
      for (index_t x = 0; x < S; x += kLanes) Ops<Vec>::store(dst + x, Ops<Vec>::load(T + x));
      at[F2] = static_cast<std::int32_t>((C0 + e) * S);
      fc_[rows[e]] = static_cast<std::int32_t>(F2++);
    }
    KORVAL_ASSERT(F2 <= n);
    // T -= W/c, up to four registers of classes at a time across the columns, the new classes
    // starting from class 0's values: the registers from the last, so that class 0's register
    // is updated after the others have read it. (Class 0 is updated even when the group takes
    // all its rows: it is not read again.)
    Vec lane;
    for (int l = 0; l < kLanes; ++l) lane[l] = static_cast<double>(l);
    for (index_t x = (S - 1) / (4 * kLanes) * (4 * kLanes); x >= 0; x -= 4 * kLanes) {
      const index_t nb = std::min<index_t>(4, (S - x) / kLanes);
      Mask fresh[4];
      for (index_t b = 0; b < nb; ++b) {
        const Vec place = lane + static_cast<double>(x + b * kLanes);
        fresh[b] = (place >= static_cast<double>(R)) & (place < static_cast<double>(R2));
      }
      const bool any = x < R2 && x + nb * kLanes > R;
      switch (nb) {
        case 1: subtract_blocks_of<1>(any, T + x, T, w + x, at, F2, cs_, fresh); break;
        case 2: subtract_blocks_of<2>(any, T + x, T, w + x, at, F2, cs_, fresh); break;
        case 3: subtract_blocks_of<3>(any, T + x, T, w + x, at, F2, cs_, fresh); break;
        default: subtract_blocks_of<4>(any, T + x, T, w + x, at, F2, cs_, fresh); break;
      }
    }
    // The diagonals: rows grouped before from their class's W/c at their column's class (that
    // of its column of T), the group's rows from their new class's at their own column, class 0
    // from column class 0. (The rows grouped so far are the first ngrouped of cols_.)
    for (index_t g = 0; g < ngrouped_; ++g) {
      const index_t p = cols_[g];
      dg_[p] = dg_[p] - w[at[fc_[p]] + rc_[p]];
    }
    for (index_t e = 0; e < k; ++e) {
      const index_t p = rows[e];
      dg_[p] = dv - w[(C0 + e) * S + new_cls[e]];
      rc_[p] = new_cls[e];
    }
    ngrouped_ += k;
    if (n - ngrouped_ > 0) {
      dg0_ = dv - w[0];
      // Row 0's values per column class follow T's row 0; the group's columns take new
      // classes, one per distinct value (the last one first).
      for (index_t y = 0; y < C0; ++y) v0_[y] = v0_[y] - w[y * S];
      index_t C2 = C0;
      std::int32_t last = -1;
      for (index_t e = 0; e < k; ++e)
        fy_[fc_[rows[e]]] = last = place_of(v0_, C0, &C2, o - w[(C0 + e) * S], last);
      C0_ = C2;
    }
    F_ = F2;
    R_ = R2;
    st.update_bound(u, R2, k, c);
  }

  // Q of one row (x_q at x[q * stride]) read from the table, which saves expanding P for a single
  // row; needs rows() first.
  double form(const Build &st, const double *x, index_t stride) const {
    return form_one(x, stride, TableRows{st.P, rc_, dg_, dg0_, st.n}, st.n);
  }

  bool on = false;
  double *u_ = nullptr, *v0_ = nullptr, *dg_ = nullptr;
  const std::int32_t *cols_ = nullptr;
  std::int32_t *rc_ = nullptr, *tmp_ = nullptr, *at_ = nullptr;
  std::int32_t *fc_ = nullptr, *fy_ = nullptr;  // each column's column of T; its column class
  index_t R_ = 0, C0_ = 0, ngrouped_ = 0, F_ = 0;
  index_t cs_ = 0;  // T's column stride (column_stride, plan.h)
  double dg0_ = 0.0;
};

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LIKE_ROW_TABLE_INL_H_

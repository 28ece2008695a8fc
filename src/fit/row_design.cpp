// fit with a design that differs by row: the statistics of a block of rows each with its own
// n x p design, their sum, and every grouping's fit from them (fit_design, fit_stats_design*).
//
// Method: with z_{r,k} = (X_r[k, :], x_r[k]) in R^(p+1) for the observed cells k of row r, a
// set holds per pattern of observed cells the rows, the sums t_k = sum_r (z_{r,k} - o_k) and
// the blocks S_kl = sum_r (z_{r,k} - o_k)(z_{r,l} - o_l)^T, summed in double over runs of 64
// rows (in row order) whose totals are added to unevaluated sums of two doubles, as fit_stats
// does. The origin o_k (design and data alike, n x (p + 1)) is the
// caller's or the mean of column k's first 256 observed cells: the sums stay exact however far
// the data or the design lie from 0, and a column constant in the design (an intercept) has
// z - o = 0 exactly. Every quadratic form of the criterion (criterion.cpp) is a sum over the
// parts of a row of the part sums Z_j of z: per class and grouping the blocks
// R_jl = sum_r Z_j Z_l^T are taken from the S_kl once (prepare_rows), after which an
// evaluation costs O(P^2 (p + 1)^2) per class of P parts whatever its number of rows.
// Centring: the OLS coefficients beta0 over all observed cells are solved from the sums about
// o (long double), then each record is moved exactly in algebra, in double-double, to
// z' = (X, x - X beta0) = T (z - o) + c_k, T = [I 0; -beta0^T 1], c_k = (o_k^X, o_k^x -
// o_k^X beta0): the residual's sums are then free of the cancellation of x - X beta0 wherever
// the design's varying columns are near their origin (its constant ones are exactly at it).
// The fit is fit.cpp's from there (the same minimiser, criterion, checks and table).
// Adding two sets merges their records in pattern order; a column's origin in the sum is that
// of the set with more observed cells in it (on a tie the smaller vector, compared component by
// component), the other's records moved exactly (t + r d, S + t d^T + d t^T + r d d^T).
// Special cases: as fit and fit_stats (korval.h); the design of a missing cell is not read; a
// row with no observed cell counts in the rows and forms no record.
// Accuracy: each value of a set to about 64 * 2^-53 of the sum of its terms' magnitudes over a
// run of rows (far below the cells' own rounding once the origin is near them); the fit's
// as fit's (with every row given the same design the two agree to rounding).
// Cost: forming O(N n p) to read plus O(N c^2 (p + 1)^2 / 2) products for N rows of c observed
// cells, and an O(N log N) sort of the rows by pattern; fitting O(c^2 (p + 1)^3)
// per record to centre, O(c^2 (p + 1)^2) per record and grouping to split, then
// O(P^2 (p + 1)^2 + p^3) per class and evaluation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/assertions.h"
#include "common/offsets.h"
#include "common/overlap.h"
#include "common/scratch.h"
#include "fit/criterion.h"
#include "fit/dual.h"
#include "fit/problem.h"
#include "fit/stats.h"
#include "korval.h"

namespace korval {
namespace design_detail {
namespace {

using stats_detail::DD;
using stats_detail::dd_add;
using stats_detail::dd_long;
using stats_detail::dd_mul;
using stats_detail::dd_neg;
using stats_detail::normalise;
using stats_detail::packed;
using stats_detail::two_sum;
using stats_detail::words;

constexpr double kTag = 1263686500.0;  // KORVAL_STATS_DESIGN_TAG
constexpr index_t kTagAt = 0, kLengthAt = 1, kColumnsAt = 2, kRowsAt = 3, kCellsAt = 4,
                  kPatternsAt = 5, kDesignAt = 6, kHeader = 8;
constexpr index_t kRecLength = 0, kRecRows = 1, kRecCells = 2, kRecWords = 3;

inline index_t header_length(index_t n, index_t q) { return kHeader + n * q; }
inline index_t record_length(index_t n, index_t c, index_t q) {
  return kRecWords + words(n) + 2 * c * q + c * (c + 1) * q * q;
}
inline DD pair(const double *at) { return {at[0], at[1]}; }
inline void put(double *at, DD v) { at[0] = v.hi, at[1] = v.lo; }

bool valid(const double *set) {
  if (set == nullptr || set[kTagAt] != kTag) return false;
  const double n = set[kColumnsAt], p = set[kDesignAt], len = set[kLengthAt], P = set[kPatternsAt];
  return n >= 1 && n <= 2147483647.0 && n == std::floor(n) && p >= 0 && p <= 2147483646.0 &&
         p == std::floor(p) && len >= kHeader + n * (p + 1) && len <= 9007199254740992.0 &&
         len == std::floor(len) && P >= 0 && P == std::floor(P);
}

// A view of one record.
struct Rec {
  const double *at;
  index_t rows, cells, nwords, q;
  const double *mask() const { return at + kRecWords; }
  const double *t() const { return at + kRecWords + nwords; }  // c q pairs, (cell, component)
  const double *s(index_t a, index_t b) const {                 // q x q pairs of block (a, b)
    return at + kRecWords + nwords + 2 * cells * q + 2 * packed(a, b) * q * q;
  }
  bool observed(index_t k) const {
    return (static_cast<std::uint32_t>(mask()[k / 32]) >> (k % 32)) & 1u;
  }
};
Rec rec_at(const double *at, index_t n, index_t q) {
  return {at, static_cast<index_t>(at[kRecRows]), static_cast<index_t>(at[kRecCells]), words(n),
          q};
}

using stats_detail::Sorted;
using stats_detail::sort_rows;

bool same_mask(const Sorted &s, index_t w, std::int32_t x, std::int32_t y) {
  return std::memcmp(s.mask + x * w, s.mask + y * w, static_cast<std::size_t>(w) * 4) == 0;
}

index_t popcount(const std::uint32_t *m, index_t w) {
  index_t c = 0;
  for (index_t v = 0; v < w; ++v) c += __builtin_popcount(m[v]);
  return c;
}

index_t set_length(const Sorted &s, index_t n, index_t q) {
  const index_t w = words(n);
  index_t len = header_length(n, q);
  for (index_t e = 0; e < s.nonempty; ++e)
    if (e == 0 || !same_mask(s, w, s.order[e - 1], s.order[e]))
      len += record_length(n, popcount(s.mask + s.order[e] * w, w), q);
  return len;
}

struct SortScratch {
  std::size_t mask, order;
};
SortScratch lay_sort(ScratchLayout &carve, index_t N, index_t n) {
  std::size_t mw = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(N), static_cast<std::size_t>(words(n)), &mw))
    mw = SIZE_MAX / 8;
  return {carve.take(mw, 4), carve.take(static_cast<std::size_t>(N), 4)};
}
Sorted bind_sort(const SortScratch &l, double *w0) {
  return {reinterpret_cast<std::uint32_t *>(w0 + l.mask),
          reinterpret_cast<std::int32_t *>(w0 + l.order), 0};
}

// The value of component u of cell k of row i: the design's, or the data's (u = p).
inline double value(const double *data, const double *design, index_t N, index_t n, index_t p,
                    index_t i, index_t k, index_t u) {
  return u < p ? design[i + k * N + u * N * n] : data[i + k * N];
}

}  // namespace

// The set of a block (N >= 0, n >= 1, p >= 0) written to stats, or to a block `own` allocates
// when stats is null; the set, or null when the scratch cannot be had.
double *form(const double *data, index_t N, index_t n, index_t p, const double *design,
             const double *origin, double *stats, Scratch *own) {
  const index_t q = p + 1, w = words(n);
  ScratchLayout carve;
  const SortScratch l = lay_sort(carve, N, n);
  const std::size_t o_cols = carve.take(static_cast<std::size_t>(n), 8);
  const std::size_t o_z = carve.take(static_cast<std::size_t>(n) * static_cast<std::size_t>(q), 8);
  Scratch scratch;
  if (!carve.ok() || !scratch.allocate(carve.size())) {
    if (stats != nullptr) stats[kTagAt] = std::nan("");
    return nullptr;
  }
  double *const w0 = scratch.get();
  Sorted s = bind_sort(l, w0);
  sort_rows(data, N, n, s);
  const index_t len = set_length(s, n, q);
  if (stats == nullptr) {
    if (!own->allocate(static_cast<std::size_t>(len))) return nullptr;
    stats = own->get();
  }
  index_t *const cols = reinterpret_cast<index_t *>(w0 + o_cols);
  double *const z = w0 + o_z;
  // The run sums of the widest pattern.
  index_t cmax = 0;
  for (index_t e = 0; e < s.nonempty; ++e)
    cmax = std::max(cmax, popcount(s.mask + s.order[e] * w, w));
  Scratch run;
  std::size_t run_len = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(cmax) * static_cast<std::size_t>(cmax + 1) / 2 +
                                 static_cast<std::size_t>(cmax),
                             static_cast<std::size_t>(q * q), &run_len) ||
      !run.allocate(run_len)) {
    stats[kTagAt] = std::nan("");
    return nullptr;
  }
  double *const acc = run.get();
  stats[kTagAt] = kTag;
  stats[kLengthAt] = static_cast<double>(len);
  stats[kColumnsAt] = static_cast<double>(n);
  stats[kRowsAt] = static_cast<double>(N);
  stats[kDesignAt] = static_cast<double>(p);
  stats[7] = 0.0;
  // The origin, n x q: the caller's, or the mean of each column's first 256 observed cells.
  double *const o = stats + kHeader;
  for (index_t k = 0; k < n; ++k)
    for (index_t u = 0; u < q; ++u) {
      if (origin != nullptr) {
        o[k + u * n] = origin[k + u * n];
        continue;
      }
      double sx = 0.0;
      index_t cnt = 0;
      for (index_t i = 0; i < N && cnt < 256; ++i)
        if (!std::isnan(data[i + k * N])) sx += value(data, design, N, n, p, i, k, u), ++cnt;
      o[k + u * n] = cnt > 0 && std::isfinite(sx) ? sx / static_cast<double>(cnt) : 0.0;
    }
  double *at = stats + header_length(n, q);
  index_t P = 0, nobs = 0;
  for (index_t e0 = 0; e0 < s.nonempty;) {
    index_t e1 = e0 + 1;
    while (e1 < s.nonempty && same_mask(s, w, s.order[e0], s.order[e1])) ++e1;
    const std::uint32_t *m = s.mask + s.order[e0] * w;
    index_t c = 0;
    for (index_t k = 0; k < n; ++k)
      if ((m[k / 32] >> (k % 32)) & 1u) cols[c++] = k;
    const index_t rl = record_length(n, c, q);
    at[kRecLength] = static_cast<double>(rl);
    at[kRecRows] = static_cast<double>(e1 - e0);
    at[kRecCells] = static_cast<double>(c);
    for (index_t v = 0; v < w; ++v) at[kRecWords + v] = static_cast<double>(m[v]);
    double *const t = at + kRecWords + w, *const S = t + 2 * c * q;
    for (index_t v = 0; v < 2 * c * q + c * (c + 1) * q * q; ++v) t[v] = 0.0;
    // Runs of 64 rows summed in double (each sum in row order: the same bits on every
    // machine), each run's totals then added to the record's double-double values.
    const index_t nt = c * q, ns = c * (c + 1) / 2 * q * q;
    double *const as = acc + nt;
    for (index_t r0 = e0; r0 < e1; r0 += 64) {
      const index_t r1 = std::min(e1, r0 + 64);
      for (index_t v = 0; v < nt + ns; ++v) acc[v] = 0.0;
      for (index_t e = r0; e < r1; ++e) {
        const index_t i = s.order[e];
        for (index_t a = 0; a < c; ++a)
          for (index_t u = 0; u < q; ++u)
            z[a * q + u] = value(data, design, N, n, p, i, cols[a], u) - o[cols[a] + u * n];
        for (index_t a = 0; a < nt; ++a) acc[a] += z[a];
        for (index_t b = 0; b < c; ++b)
          for (index_t a = 0; a <= b; ++a) {
            double *const blk = as + packed(a, b) * q * q;
            const double *const za = z + a * q;
            for (index_t v = 0; v < q; ++v) {
              const double zv = z[b * q + v];
              double *const col = blk + v * q;
              for (index_t u = 0; u < q; ++u) col[u] += za[u] * zv;
            }
          }
      }
      for (index_t v = 0; v < nt; ++v) put(t + 2 * v, dd_add(pair(t + 2 * v), {acc[v], 0.0}));
      for (index_t v = 0; v < ns; ++v) put(S + 2 * v, dd_add(pair(S + 2 * v), {as[v], 0.0}));
    }
    nobs += (e1 - e0) * c;
    ++P;
    at += rl;
    e0 = e1;
  }
  stats[kCellsAt] = static_cast<double>(nobs);
  stats[kPatternsAt] = static_cast<double>(P);
  return stats;
}

namespace {

// A record's values moved by d (c q pairs, per cell and component, zero for no move).
DD moved_t(const Rec &r, index_t a, index_t u, const DD *d) {
  const DD t = pair(r.t() + 2 * (a * r.q + u)), da = d[a * r.q + u];
  if (da.hi == 0.0 && da.lo == 0.0) return t;
  return dd_add(t, dd_mul({static_cast<double>(r.rows), 0.0}, da));
}
DD moved_s(const Rec &r, index_t a, index_t b, index_t u, index_t v, const DD *d) {
  const DD s = pair(r.s(a, b) + 2 * (u + v * r.q));
  const DD da = d[a * r.q + u], db = d[b * r.q + v];
  const bool za = da.hi == 0.0 && da.lo == 0.0, zb = db.hi == 0.0 && db.lo == 0.0;
  if (za && zb) return s;
  const DD ta = pair(r.t() + 2 * (a * r.q + u)), tb = pair(r.t() + 2 * (b * r.q + v));
  DD x = s;
  if (!zb) x = dd_add(x, dd_mul(ta, db));
  if (!za) x = dd_add(x, dd_mul(da, tb));
  if (!za && !zb) x = dd_add(x, dd_mul(dd_mul({static_cast<double>(r.rows), 0.0}, da), db));
  return x;
}

// Observed cells of each column over a set's records.
void column_cells(const double *set, index_t n, index_t q, double *cnt) {
  for (index_t k = 0; k < n; ++k) cnt[k] = 0.0;
  const index_t P = static_cast<index_t>(set[kPatternsAt]);
  const double *at = set + header_length(n, q);
  for (index_t e = 0; e < P; ++e) {
    const Rec r = rec_at(at, n, q);
    for (index_t k = 0; k < n; ++k)
      if (r.observed(k)) cnt[k] += static_cast<double>(r.rows);
    at += static_cast<index_t>(at[kRecLength]);
  }
}

bool compatible(const double *a, const double *b) {
  return valid(a) && valid(b) && a[kColumnsAt] == b[kColumnsAt] && a[kDesignAt] == b[kDesignAt];
}

index_t sum_length(const double *a, const double *b) {
  const index_t n = static_cast<index_t>(a[kColumnsAt]), q = static_cast<index_t>(a[kDesignAt]) + 1;
  return stats_detail::sum_length(a + header_length(n, q), static_cast<index_t>(a[kPatternsAt]),
                                  b + header_length(n, q), static_cast<index_t>(b[kPatternsAt]),
                                  words(n), header_length(n, q));
}

}  // namespace

void add(const double *a, const double *b, double *sum) {
  if (!compatible(a, b)) return;
  const index_t n = static_cast<index_t>(a[kColumnsAt]), p = static_cast<index_t>(a[kDesignAt]);
  const index_t q = p + 1, w = words(n), nq = n * q;
  const index_t len = sum_length(a, b);
  const auto overlaps = [&](const double *x) {
    const index_t lx = static_cast<index_t>(x[kLengthAt]);
    return sum < x + lx && x < sum + len;
  };
  ScratchLayout carve;
  const bool in_place = overlaps(a) || overlaps(b);
  const std::size_t o_out = carve.take(in_place ? static_cast<std::size_t>(len) : 0, 8);
  const std::size_t o_ca = carve.take(static_cast<std::size_t>(n), 8);
  const std::size_t o_cb = carve.take(static_cast<std::size_t>(n), 8);
  const std::size_t o_d = carve.take(4 * static_cast<std::size_t>(nq), sizeof(DD));
  Scratch scratch;
  if (!carve.ok() || !scratch.allocate(carve.size())) {
    if (!in_place) sum[kTagAt] = std::nan("");
    return;
  }
  double *const w0 = scratch.get();
  double *const out = in_place ? w0 + o_out : sum;
  double *const ca = w0 + o_ca, *const cb = w0 + o_cb;
  DD *const da = reinterpret_cast<DD *>(w0 + o_d), *const db = da + nq, *const ea = db + nq,
            *const eb = ea + nq;
  column_cells(a, n, q, ca);
  column_cells(b, n, q, cb);
  const double *const oa = a + kHeader, *const ob = b + kHeader;
  double *const o = out + kHeader;
  for (index_t k = 0; k < n; ++k) {
    bool take_a = ca[k] > cb[k];
    if (ca[k] == cb[k]) {
      take_a = true;
      for (index_t u = 0; u < q; ++u)
        if (oa[k + u * n] != ob[k + u * n]) {
          take_a = oa[k + u * n] < ob[k + u * n];
          break;
        }
    }
    for (index_t u = 0; u < q; ++u) {
      const index_t e = k + u * n;
      o[e] = take_a ? oa[e] : ob[e];
      da[e] = oa[e] == o[e] ? DD{0.0, 0.0} : two_sum(oa[e], -o[e]);
      db[e] = ob[e] == o[e] ? DD{0.0, 0.0} : two_sum(ob[e], -o[e]);
    }
  }
  out[kTagAt] = kTag;
  out[kLengthAt] = static_cast<double>(len);
  out[kColumnsAt] = static_cast<double>(n);
  out[kRowsAt] = a[kRowsAt] + b[kRowsAt];
  out[kCellsAt] = a[kCellsAt] + b[kCellsAt];
  out[kDesignAt] = static_cast<double>(p);
  out[7] = 0.0;
  const index_t Pa = static_cast<index_t>(a[kPatternsAt]), Pb = static_cast<index_t>(b[kPatternsAt]);
  const double *ra = a + header_length(n, q), *rb = b + header_length(n, q);
  double *at = out + header_length(n, q);
  index_t ia = 0, ib = 0, P = 0;
  while (ia < Pa || ib < Pb) {
    const int cmp = ia == Pa ? 1 : ib == Pb ? -1 : stats_detail::compare_masks(ra + kRecWords, rb + kRecWords, w);
    const Rec xa = rec_at(ia < Pa ? ra : rb, n, q), xb = rec_at(ib < Pb ? rb : ra, n, q);
    const Rec &x = cmp <= 0 ? xa : xb;
    const index_t c = x.cells, rl = record_length(n, c, q);
    for (index_t v = 0; v < kRecWords + w; ++v) at[v] = x.at[v];
    index_t a_ = 0;
    for (index_t k = 0; k < n; ++k) {
      if (!x.observed(k)) continue;
      for (index_t u = 0; u < q; ++u) ea[a_ * q + u] = da[k + u * n], eb[a_ * q + u] = db[k + u * n];
      ++a_;
    }
    double *const t = at + kRecWords + w, *const S = t + 2 * c * q;
    if (cmp == 0) at[kRecRows] = static_cast<double>(xa.rows + xb.rows);
    const DD *e = cmp < 0 ? ea : eb;
    for (index_t a2 = 0; a2 < c; ++a2)
      for (index_t u = 0; u < q; ++u)
        put(t + 2 * (a2 * q + u), cmp == 0 ? dd_add(moved_t(xa, a2, u, ea), moved_t(xb, a2, u, eb))
                                           : moved_t(x, a2, u, e));
    for (index_t b2 = 0; b2 < c; ++b2)
      for (index_t a2 = 0; a2 <= b2; ++a2)
        for (index_t v = 0; v < q; ++v)
          for (index_t u = 0; u < q; ++u)
            put(S + 2 * (packed(a2, b2) * q * q + u + v * q),
                cmp == 0 ? dd_add(moved_s(xa, a2, b2, u, v, ea), moved_s(xb, a2, b2, u, v, eb))
                         : moved_s(x, a2, b2, u, v, e));
    if (cmp <= 0) ra += static_cast<index_t>(ra[kRecLength]), ++ia;
    if (cmp >= 0) rb += static_cast<index_t>(rb[kRecLength]), ++ib;
    at += rl;
    ++P;
  }
  out[kPatternsAt] = static_cast<double>(P);
  if (in_place) std::memcpy(sum, out, static_cast<std::size_t>(len) * sizeof(double));
}

}  // namespace design_detail

namespace fit_detail {
namespace {

using design_detail::Rec;
using stats_detail::DD;
using stats_detail::dd_add;
using stats_detail::dd_long;
using stats_detail::dd_mul;
using stats_detail::dd_neg;

// Cholesky of the p x p matrix L (lower triangle, in place) and the solve of L L^T y = y;
// false for a pivot at most 1e-13 of its diagonal or not finite.
bool cholesky_solve(long double *L, long double *y, index_t p) {
  for (index_t j = 0; j < p; ++j) {
    long double d = L[j + j * p];
    const long double d0 = d;
    for (index_t k = 0; k < j; ++k) d -= L[j + k * p] * L[j + k * p];
    if (!(d > 1e-13L * d0) || !std::isfinite(static_cast<double>(d))) return false;
    L[j + j * p] = std::sqrt(d);
    for (index_t i = j + 1; i < p; ++i) {
      long double s = L[i + j * p];
      for (index_t k = 0; k < j; ++k) s -= L[i + k * p] * L[j + k * p];
      L[i + j * p] = s / L[j + j * p];
    }
  }
  for (index_t i = 0; i < p; ++i) {
    for (index_t k = 0; k < i; ++k) y[i] -= L[i + k * p] * y[k];
    y[i] /= L[i + i * p];
  }
  for (index_t i = p - 1; i >= 0; --i) {
    for (index_t k = i + 1; k < p; ++k) y[i] -= L[k + i * p] * y[k];
    y[i] /= L[i + i * p];
  }
  return true;
}

// The set's classes (classes, cols, nobs; off_cells, off_s in blocks of q x q), the OLS fit
// (beta0, design_ok), the records moved to z' (sc: each class's c (c + 1) / 2 blocks), the
// grouping-free sums (sff, sfx, sxx; acc: (p + 1)^2 scratch), the scale and exact_floor.
void centre_rows(Problem &pr, const double *set, long double *acc) {
  const index_t n = pr.n, p = pr.p, q = p + 1, qq = q * q;
  const double *const o = set + design_detail::kHeader;
  const index_t P = static_cast<index_t>(set[design_detail::kPatternsAt]);
  // The classes, and the OLS normal equations from the sums about o.
  long double *const xtx = pr.sff, *const xty = pr.sfx;
  for (index_t e = 0; e < p * p + p; ++e) pr.sff[e] = 0.0L;
  const double *at = set + design_detail::header_length(n, q);
  index_t off_cells = 0, off_s = 0, nobs = 0;
  long double raw = 0.0L;
  // The sum over cells k and rows of z_u z_v about 0, from S + o t^T + t o^T + r o o^T.
  const auto about0 = [&](const Rec &r, index_t a, index_t k, index_t u, index_t v) {
    const long double ou = o[k + u * n], ov = o[k + v * n], nr = static_cast<long double>(r.rows);
    return dd_long(design_detail::pair(r.s(a, a) + 2 * (u + v * q))) +
           ou * dd_long(design_detail::pair(r.t() + 2 * (a * q + v))) +
           ov * dd_long(design_detail::pair(r.t() + 2 * (a * q + u))) + nr * ou * ov;
  };
  for (index_t ci = 0; ci < P; ++ci) {
    const Rec r = design_detail::rec_at(at, n, q);
    RowClass &rc = pr.classes[ci];
    rc.count = r.rows;
    rc.cells = r.cells;
    rc.off_cells = off_cells;
    rc.off_s = off_s;
    index_t a = 0;
    for (index_t k = 0; k < n && a < r.cells; ++k)
      if (r.observed(k)) pr.cols[off_cells + a++] = k;
    for (a = 0; a < r.cells; ++a) {
      const index_t k = pr.cols[off_cells + a];
      for (index_t v = 0; v < p; ++v) {
        xty[v] += about0(r, a, k, v, p);
        for (index_t u = 0; u < p; ++u) xtx[u + v * p] += about0(r, a, k, u, v);
      }
      raw += about0(r, a, k, p, p);
    }
    off_cells += r.cells;
    off_s += r.cells * (r.cells + 1) / 2;
    nobs += r.rows * r.cells;
    at += static_cast<index_t>(at[design_detail::kRecLength]);
  }
  pr.nclasses = P;
  pr.nobs = nobs;
  pr.design_ok = p == 0 || cholesky_solve(xtx, xty, p);
  for (index_t c = 0; c < p; ++c) pr.beta0[c] = pr.design_ok ? static_cast<double>(xty[c]) : 0.0;
  // Per column, c_k = (o^X, o^x - o^X beta0), the last a double-double as exact as its terms.
  DD *const shift = pr.shift;  // n q
  for (index_t k = 0; k < n; ++k) {
    double hi = 0.0, lo = 0.0;
    for (index_t c = 0; c < p; ++c) {
      const double f = o[k + c * n], b = pr.beta0[c];
      const double t = f * b, te = std::fma(f, b, -t);
      const DD s = stats_detail::two_sum(hi, t);
      hi = s.hi;
      lo += s.lo + te;
    }
    DD d = stats_detail::two_sum(o[k + p * n], -hi);
    d = stats_detail::normalise({d.hi, d.lo - lo});
    for (index_t c = 0; c < p; ++c) shift[k * q + c] = {o[k + c * n], 0.0};
    shift[k * q + p] = std::isfinite(d.hi) ? d : DD{0.0, 0.0};
  }
  // Each record moved: T t, T S T^T, then the shift (the move's algebra as in stats.cpp).
  DD *const tt = pr.rdd;                    // c q: T t of the record
  index_t cmax = 0;
  for (index_t ci = 0; ci < P; ++ci) cmax = std::max(cmax, pr.classes[ci].cells);
  DD *const blk = pr.rdd + cmax * q;        // q q: T S of one block
  for (index_t e = 0; e < qq; ++e) acc[e] = 0.0L;
  at = set + design_detail::header_length(n, q);
  const auto Tv = [&](const double *src, index_t stride, DD *dst) {  // T applied to a q-vector
    DD y = design_detail::pair(src + 2 * p * stride);
    for (index_t c = 0; c < p; ++c) {
      const DD x = design_detail::pair(src + 2 * c * stride);
      dst[c] = x;
      if (pr.beta0[c] != 0.0) y = dd_add(y, dd_neg(dd_mul(x, {pr.beta0[c], 0.0})));
    }
    dst[p] = y;
  };
  for (index_t ci = 0; ci < P; ++ci) {
    const Rec r = design_detail::rec_at(at, n, q);
    const RowClass &rc = pr.classes[ci];
    const index_t c = rc.cells, *cols = pr.cols + rc.off_cells;
    const DD nr = {static_cast<double>(rc.count), 0.0};
    for (index_t a = 0; a < c; ++a) Tv(r.t() + 2 * a * q, 1, tt + a * q);
    for (index_t b = 0; b < c; ++b)
      for (index_t a = 0; a <= b; ++a) {
        // T S: rows transformed (column v of S is the q-vector S[:, v]).
        const double *S = r.s(a, b);
        for (index_t v = 0; v < q; ++v) Tv(S + 2 * v * q, 1, blk + v * q);
        DD *const out = pr.sc + (rc.off_s + stats_detail::packed(a, b)) * qq;
        for (index_t u = 0; u < q; ++u) {
          // (T S T^T)[u, :]: row u of T S, transformed as a vector (stride q).
          DD y = blk[p * q + u];
          for (index_t cc = 0; cc < p; ++cc) {
            out[u + cc * q] = blk[cc * q + u];
            if (pr.beta0[cc] != 0.0) y = dd_add(y, dd_neg(dd_mul(blk[cc * q + u], {pr.beta0[cc], 0.0})));
          }
          out[u + p * q] = y;
        }
        // + T t_a c_b^T + c_a (T t_b)^T + r c_a c_b^T.
        const DD *ca = shift + cols[a] * q, *cb = shift + cols[b] * q;
        for (index_t v = 0; v < q; ++v)
          for (index_t u = 0; u < q; ++u) {
            DD x = out[u + v * q];
            const bool za = ca[u].hi == 0.0, zb = cb[v].hi == 0.0;
            if (!zb) x = dd_add(x, dd_mul(tt[a * q + u], cb[v]));
            if (!za) x = dd_add(x, dd_mul(ca[u], tt[b * q + v]));
            if (!za && !zb) x = dd_add(x, dd_mul(dd_mul(nr, ca[u]), cb[v]));
            out[u + v * q] = x;
          }
        if (a == b)
          for (index_t e = 0; e < qq; ++e) acc[e] += dd_long(out[e]);
      }
    at += static_cast<index_t>(at[design_detail::kRecLength]);
  }
  {
    for (index_t v = 0; v < p; ++v) {
      pr.sfx[v] = acc[v + p * q];
      for (index_t u = 0; u < p; ++u) pr.sff[u + v * p] = acc[u + v * q];
    }
    pr.sxx = acc[p + p * q];
  }
  set_scale(pr, nobs, raw);
}

}  // namespace

unsigned prepare_rows(Problem &pr, const std::int32_t *labels, index_t M, index_t m,
                      std::int32_t G) {
  const index_t q = pr.p + 1, qq = q * q;
  const std::int32_t ng = number_groups(pr, labels, M, m, G);
  unsigned flags = 0;
  index_t off_part = 0, off_r = 0;
  const double is = pr.inv_scale;
  for (index_t ci = 0; ci < pr.nclasses; ++ci) {
    RowClass &rc = pr.classes[ci];
    const index_t c = rc.cells, *const cols = pr.cols + rc.off_cells;
    flags |= split_class(pr, rc, ng, off_part);
    const std::int32_t P = rc.parts;
    // R_jl = sum over the cells a of part j and b of part l of S'_ab (S'_ba = S'_ab^T), in
    // double-double, rounded once; the data's component divided by the scale.
    DD *const rdd = pr.rdd;
    const index_t PP = static_cast<index_t>(P) * P;
    for (index_t e = 0; e < PP * qq; ++e) rdd[e] = DD{0.0, 0.0};
    const DD *const sc = pr.sc + rc.off_s * qq;
    for (index_t b = 0; b < c; ++b) {
      const std::int32_t gb = pr.gid[cols[b]];
      const index_t jb = pr.part_of[gb < 0 ? ng : gb];
      for (index_t a = 0; a <= b; ++a) {
        const std::int32_t ga = pr.gid[cols[a]];
        const index_t ja = pr.part_of[ga < 0 ? ng : ga];
        const DD *S = sc + stats_detail::packed(a, b) * qq;
        DD *const Rab = rdd + (ja + jb * P) * qq;
        for (index_t e = 0; e < qq; ++e) Rab[e] = dd_add(Rab[e], S[e]);
        if (a != b) {
          DD *const Rba = rdd + (jb + ja * P) * qq;
          for (index_t v = 0; v < q; ++v)
            for (index_t u = 0; u < q; ++u) Rba[u + v * q] = dd_add(Rba[u + v * q], S[v + u * q]);
        }
      }
    }
    rc.aggregated = true;
    rc.off_r = off_r;
    double *const rq = pr.rowq + off_r * qq;
    for (index_t e = 0; e < PP * qq; ++e) {
      const index_t u = e % q, v = (e / q) % q;
      rq[e] = rdd[e].hi * (u == q - 1 ? is : 1.0) * (v == q - 1 ? is : 1.0);
    }
    off_r += PP;
    off_part += P;
    for (index_t a = 0; a < c; ++a) {
      const std::int32_t g = pr.gid[cols[a]];
      pr.part_of[g < 0 ? ng : g] = -1;
    }
  }
  return flags;
}

namespace {

void fit_rows(const double *set, const std::int32_t *labels, index_t M,
              const std::int32_t *ngroups, bool reml, double *estimates) {
  const index_t n = static_cast<index_t>(set[design_detail::kColumnsAt]);
  const index_t p = static_cast<index_t>(set[design_detail::kDesignAt]), q = p + 1, qq = q * q;
  const std::size_t cells = static_cast<std::size_t>(M) * static_cast<std::size_t>(KORVAL_FIT_COLUMNS + p);
  const index_t P = static_cast<index_t>(set[design_detail::kPatternsAt]);
  index_t sum_c = 0, sum_s = 0, sum_c2 = 0, cmax = 0;
  const double *at = set + design_detail::header_length(n, q);
  for (index_t ci = 0; ci < P; ++ci) {
    const index_t c = static_cast<index_t>(at[design_detail::kRecCells]);
    sum_c += c, sum_s += c * (c + 1) / 2, sum_c2 += c * c, cmax = std::max(cmax, c);
    at += static_cast<index_t>(at[design_detail::kRecLength]);
  }
  const std::size_t Q = static_cast<std::size_t>(qq), nn = static_cast<std::size_t>(n);
  ScratchLayout lay;
  const std::size_t o_classes = lay.take(static_cast<std::size_t>(P), sizeof(RowClass));
  const std::size_t o_cols = lay.take(static_cast<std::size_t>(sum_c), 8);
  std::size_t sc_count = 0, rq_count = 0, rdd_count = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(sum_s), Q, &sc_count) ||
      __builtin_mul_overflow(static_cast<std::size_t>(sum_c2), Q, &rq_count) ||
      // rdd: one class's parts^2 blocks, or a record's T t (c q) and one block (q^2).
      __builtin_mul_overflow(static_cast<std::size_t>(cmax) * static_cast<std::size_t>(cmax + 1) + 1,
                             Q, &rdd_count)) {
    fill_nan(estimates, cells);
    return;
  }
  const std::size_t o_sc = lay.take(sc_count, sizeof(DD));
  const std::size_t o_rq = lay.take(rq_count, 8);
  const std::size_t o_rdd = lay.take(rdd_count, sizeof(DD));
  const std::size_t o_shift = lay.take(nn * static_cast<std::size_t>(q), sizeof(DD));
  const std::size_t o_sff = lay.take(static_cast<std::size_t>(p * p + p + 1), sizeof(long double));
  const std::size_t o_rowy = lay.take(nn + 1 + static_cast<std::size_t>(p), 8);
  const std::size_t o_gid = lay.take(nn, 4);
  const std::size_t o_keys = lay.take(nn, 8);
  const std::size_t o_pof = lay.take(nn + 1, 4);
  const std::size_t o_pcnt = lay.take(nn + 1, 4);
  const std::size_t o_pk = lay.take(static_cast<std::size_t>(sum_c), 8);
  const std::size_t o_w2 = lay.take(eval_size(p), sizeof(Dual<2>));
  const std::size_t o_w3 = lay.take(eval_size(p), sizeof(Dual<3>));
  const std::size_t o_b0 = lay.take(static_cast<std::size_t>(p), 8);
  const std::size_t o_acc = lay.take(Q, sizeof(long double));
  Scratch scratch;
  if (!lay.ok() || !scratch.allocate(lay.size())) {
    fill_nan(estimates, cells);
    return;
  }
  double *const w = scratch.get();
  Problem pr{};
  pr.set = set;
  pr.design = nullptr;
  pr.n = n, pr.p = p;
  pr.reml = reml;
  pr.design_ok = true;
  pr.classes = reinterpret_cast<RowClass *>(w + o_classes);
  pr.cols = reinterpret_cast<index_t *>(w + o_cols);
  pr.sc = reinterpret_cast<DD *>(w + o_sc);
  pr.rowq = w + o_rq;
  pr.rdd = reinterpret_cast<DD *>(w + o_rdd);
  pr.shift = reinterpret_cast<DD *>(w + o_shift);
  pr.sff = reinterpret_cast<long double *>(w + o_sff);
  pr.sfx = pr.sff + p * p;
  pr.row_y = w + o_rowy;
  pr.gid = reinterpret_cast<std::int32_t *>(w + o_gid);
  pr.keys = reinterpret_cast<std::uint64_t *>(w + o_keys);
  pr.part_of = reinterpret_cast<std::int32_t *>(w + o_pof);
  pr.part_cnt = reinterpret_cast<std::int32_t *>(w + o_pcnt);
  pr.part_k = w + o_pk;
  pr.work2 = w + o_w2;
  pr.work3 = w + o_w3;
  pr.beta0 = w + o_b0;
  centre_rows(pr, set, reinterpret_cast<long double *>(w + o_acc));
  if (pr.nobs == 0) {
    no_cells(estimates, M, p);
    return;
  }
  for (index_t m = 0; m < M; ++m) fit_grouping(pr, labels, M, m, ngroups[m], estimates);
}

}  // namespace
}  // namespace fit_detail
}  // namespace korval

using namespace korval;

extern "C" KORVAL_API void fit_stats_design_length(const double *data, const std::int32_t *dims,
                                                   double *length) KORVAL_NOEXCEPT {
  const index_t N = std::max<index_t>(dims[0], 0), n = dims[1], p = dims[2];
  length[0] = 0.0;
  if (n <= 0 || p < 0) return;
  ScratchLayout carve;
  const design_detail::SortScratch l = design_detail::lay_sort(carve, N, n);
  Scratch scratch;
  if (!carve.ok() || !scratch.allocate(carve.size())) {
    length[0] = std::nan("");
    return;
  }
  stats_detail::Sorted s = design_detail::bind_sort(l, scratch.get());
  stats_detail::sort_rows(data, N, n, s);
  length[0] = static_cast<double>(design_detail::set_length(s, n, p + 1));
}

extern "C" KORVAL_API void fit_stats_design(const double *data, const std::int32_t *dims,
                                            const double *design, const double *origin,
                                            double *stats) KORVAL_NOEXCEPT {
  const index_t N = std::max<index_t>(dims[0], 0), n = dims[1], p = dims[2];
  if (n <= 0 || p < 0) return;
  design_detail::form(data, N, n, p, design, origin, stats, nullptr);
}

extern "C" KORVAL_API void fit_stats_design_add_length(const double *a, const double *b,
                                                       double *length) KORVAL_NOEXCEPT {
  length[0] = design_detail::compatible(a, b) ? static_cast<double>(design_detail::sum_length(a, b))
                                              : 0.0;
}

extern "C" KORVAL_API void fit_stats_design_add(const double *a, const double *b,
                                                double *sum) KORVAL_NOEXCEPT {
  design_detail::add(a, b, sum);
}

extern "C" KORVAL_API void fit_stats_design_fit(const double *stats, const std::int32_t *dims,
                                                const std::int32_t *labels,
                                                const std::int32_t *ngroupings,
                                                const std::int32_t *ngroups,
                                                const std::int32_t *reml,
                                                double *estimates) KORVAL_NOEXCEPT {
  const index_t n = dims[0], p = dims[1], M = *ngroupings;
  if (M <= 0 || p < 0) return;
  const std::size_t cells = static_cast<std::size_t>(M) * static_cast<std::size_t>(KORVAL_FIT_COLUMNS + p);
  if (!design_detail::valid(stats) || stats[design_detail::kColumnsAt] != static_cast<double>(n) ||
      stats[design_detail::kDesignAt] != static_cast<double>(p)) {
    fill_nan(estimates, cells);
    return;
  }
  fit_detail::fit_rows(stats, labels, M, ngroups, reml[0] != 0, estimates);
}

extern "C" KORVAL_API void fit_design(const double *data, const std::int32_t *dims,
                                      const double *design, const std::int32_t *labels,
                                      const std::int32_t *ngroupings, const std::int32_t *ngroups,
                                      const std::int32_t *reml, double *estimates) KORVAL_NOEXCEPT {
  KORVAL_ASSERT(korval::disjoint(
      Extent{estimates, dims[2] < 0 ? 0 : extent_bytes(sizeof(double), *ngroupings,
                                                       KORVAL_FIT_COLUMNS + dims[2])},
      {Extent{data, extent_bytes(sizeof(double), dims[0], dims[1])},
       Extent{dims, 3 * sizeof(std::int32_t)},
       Extent{design, extent_bytes(sizeof(double), dims[0], dims[1], dims[2])},
       Extent{labels, extent_bytes(sizeof(std::int32_t), *ngroupings, dims[1])},
       Extent{ngroupings, sizeof(std::int32_t)},
       Extent{ngroups, extent_bytes(sizeof(std::int32_t), *ngroupings)},
       Extent{reml, sizeof(std::int32_t)}}));
  const index_t N = dims[0], n = dims[1], p = dims[2], M = *ngroupings;
  if (M <= 0 || p < 0) return;
  const std::size_t cells = static_cast<std::size_t>(M) * static_cast<std::size_t>(KORVAL_FIT_COLUMNS + p);
  if (n < 0) {
    fill_nan(estimates, cells);
    return;
  }
  if (N <= 0 || n == 0) {
    fit_detail::no_cells(estimates, M, p);
    return;
  }
  Scratch own;
  const double *const set = design_detail::form(data, N, n, p, design, nullptr, nullptr, &own);
  if (set == nullptr) {
    fill_nan(estimates, cells);
    return;
  }
  fit_detail::fit_rows(set, labels, M, ngroups, reml[0] != 0, estimates);
}

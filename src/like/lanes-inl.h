// Rows in lanes, for one target: the P and D of kLanes rows of distinct variances built at once
// in one grouping, lane l of every register the build of one row, and their quadratic forms and
// densities, at small n (the plan's lanes strategy, below kLanesBelow columns).
//
// Method. Below kLanesBelow columns a row of P is one or two registers, mostly empty where the
// dense update (dense-inl.h) vectorises across columns, and rows of distinct variances share
// nothing. Here every entry of P is a register whose lane l belongs to row l, and every step
// is a lane-wise IEEE operation, so that each lane performs exactly the sequence that defines
// its row's result:
//   start   D = pow(s, n) ((n B)/s + 1), h = n B + s, P = (-B)/(h s) off the diagonal and
//           (1/s) - B/(h s) on it (start_values);
//   group   for each non-empty group in ascending label order, its k columns r_e ascending:
//           t = the k^2 entries P[r_a][r_b] summed from 0.0, a outer, b inner;
//           u_p = sum over e, from 0.0, of (P[p][r_e] sqrt(A)) sqrt(A);
//           c = t A + 1, D = D c;
//           P[p][q] = P[p][q] - (sum over e, from 0.0, of u_p P[r_e][q]) / c, the rows of
//           W/c formed once for rows whose u_p are bitwise equal in every lane (so in each
//           lane the same value, as update_classified forms them);
//   form    Q = sum over p of (sum over q of x_q P[q][p]) x_p, both from 0.0 ascending;
//           dens = exp(-0.5 Q) / (sqrt(D) pow(kSqrtTwoPi, n)).
// These are the literal update's sums with the terms of columns outside the group left out:
// while sqrt(A), every entry of P and every P[p][r] sqrt(A) are finite, each such term is a
// zero (of either sign) and a sum from +0.0 never becomes -0.0 (dense-inl.h). That is known
// per lane from a bound on |P| kept lane-wise as Build::bound_after keeps it (state-inl.h): a
// lane whose bound is lost, or not below kSafeBound (nor times sqrt(A)) before a group, or
// before a gap of empty groups (which leave a finite P and D unchanged when A is finite), has
// failed, and its row is built again by the caller's per-row path (the driver's Builder), which
// gives way to the literal update wherever it must. The failed lane's values, whatever they
// are, never meet another lane's: no arithmetic mixes lanes (the classes of u are decided on
// whole registers, which changes no value, only how often one is formed).
// Special cases: sqrt(A) not finite (A infinite, negative or NaN): no lane is tried (the caller
// takes the per-row path for the rows); s = 0 or not finite: a start value is not finite
// and the lane fails at once (a negative s is built as any other); NaN or infinite data: they only meet their own row's
// quadratic form, as in the literal one.
// Cost per group of k columns, for kLanes rows: k^2 additions for t, 2 n k for u, up to n^2
// compares to find the distinct u, (distinct u) n (k + 1) for W/c and n^2 for the update, one
// register operation each; per row, against the dense update, the divisions are as many as
// the distinct u (not n) times n, and the rest loses its empty lanes, its horizontal sums and
// the per-row steps of the driver. The state (P, the rows of W/c, u) is on the stack: 2 n^2 +
// 2 n registers, n < kLanesBelow.
#ifndef KORVAL_LIKE_LANES_INL_H_
#define KORVAL_LIKE_LANES_INL_H_

#include <cmath>
#include <cstdint>

#include "common/assertions.h"
#include "common/offsets.h"
#include "common/target.h"
#include "like/like_kernel.h"
#include "like/plan.h"
#include "like/precision.h"

#include "common/simd-inl.h"
#include "like/state-inl.h"
#include "like/sums-inl.h"
#include "like/table_out-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

class Lanes {
 public:
  explicit Lanes(const LikeCall &call) : c_(call), sqrt_A_(std::sqrt(call.A)) {}

  // Whether positions first .. first + kLanes - 1 of the order each hold a run of one row
  // (position first starting a run) and sqrt(A) is finite, so that the lanes may take them.
  bool single_runs(index_t first) const {
    if (first + kLanes > c_.positions || !finite(sqrt_A_)) return false;
    for (index_t e = first; e < first + kLanes && e + 1 < c_.positions; ++e)
      if (bits_of(c_.rowvar[c_.order[e]]) == bits_of(c_.rowvar[c_.order[e + 1]])) return false;
    return true;
  }

  // The densities in grouping m (of G groups; its columns cols[0..count) with their groups'
  // ends, as Builder::build takes them) and in the groupings members[0..nmembers) that share
  // its build (P of member b read through its map, maps + b n: see like_kernel) of the rows at
  // positions first .. first + kLanes - 1, which single_runs allows; norm = pow(kSqrtTwoPi, n).
  // The densities go through out, m's in slot 0 and member b's in slot 1 + b.
  // Sets pow_s of those positions in the first grouping. per_row(e) computes the row at
  // position e, in m and the members, where its lane fails.
  template <class PerRow>
  void block(TableOut *out, index_t first, index_t m, const index_t *members, index_t nmembers,
             const std::int32_t *maps, Grouping g, std::int32_t G, const std::int32_t *cols,
             const std::int32_t *ends, index_t count, double norm, PerRow per_row) {
    KORVAL_ASSERT(c_.n >= kFastFrom && c_.n < kLanesBelow && single_runs(first));
    KORVAL_ASSERT(nmembers == 0 || maps != nullptr);
    const Job job{out, first, m, members, nmembers, maps, g, G, cols, ends, count, norm};
    switch (c_.n) {
      case 3: return block_of<3>(job, per_row);
      case 4: return block_of<4>(job, per_row);
      case 5: return block_of<5>(job, per_row);
      case 6: return block_of<6>(job, per_row);
      case 7: return block_of<7>(job, per_row);
      default: return block_of<8>(job, per_row);
    }
  }

 private:
  static_assert(kLanesBelow - 1 <= 8, "the lanes' state is sized for at most 8 columns");
  static constexpr int kMaxN = 8;
  using O = Ops<Vec>;

  // Lanes where the bound lets a fast update (or a skip of empty groups) go ahead: known
  // finite, below kSafeBound, and below it times sqrt(A) (Builder::update's conditions).
  static Bits safe(Vec bound, Vec sav) {
    const Vec big = O::set(kSafeBound);
    return (Bits)(bound >= O::set(0.0)) & (Bits)(bound < big) & (Bits)(bound * sav < big);
  }

  struct Job {
    TableOut *out;
    index_t first, m;
    const index_t *members;
    index_t nmembers;
    const std::int32_t *maps;
    Grouping g;
    std::int32_t G;
    const std::int32_t *cols, *ends;
    index_t count;
    double norm;
  };

  // Q of the lanes' rows (x_q of every lane in x[q]) in P read through map (P[map q][map p] at
  // (q, p)), or in P itself when map is null: both sums from 0.0, ascending.
  template <int NC>
  static Vec forms(const Vec *x, const Vec *P, const std::int32_t *map) {
    constexpr index_t n = NC;
    std::int32_t id[NC];
    for (index_t q = 0; q < n; ++q) id[q] = map ? map[q] : static_cast<std::int32_t>(q);
    Vec Q = O::set(0.0);
    for (index_t p = 0; p < n; ++p) {
      Vec a = O::set(0.0);
      for (index_t q = 0; q < n; ++q) a = a + x[q] * P[id[q] * n + id[p]];
      a = a * x[p];
      Q = Q + a;
    }
    return Q;
  }

  template <int NC, class PerRow>
  void block_of(const Job &job, PerRow per_row) {
    constexpr index_t n = NC;
    const index_t first = job.first, m = job.m, count = job.count;
    const Grouping g = job.g;
    const std::int32_t G = job.G, *const cols = job.cols, *const ends = job.ends;
    const double dn = static_cast<double>(n), B = c_.B, A = c_.A;
    Vec s, pow_s;
    for (int l = 0; l < kLanes; ++l) {
      s[l] = c_.rowvar[c_.order[first + l]];
      if (m == 0) c_.pow_s[first + l] = std::pow(s[l], dn);
      pow_s[l] = c_.pow_s[first + l];
    }
    // The start step (start_values, lane-wise).
    const Vec h = O::set(dn * B) + s;
    Vec D = pow_s * (O::set(dn * B) / s + O::set(1.0));
    const Vec off = O::set(-B) / (h * s);
    const Vec diag = O::set(1.0) / s - O::set(B) / (h * s);
    const Vec aoff = vabs(off), adiag = vabs(diag);
    const double kMax = 0x1.fffffffffffffp1023;
    // Lanes that have failed: here, a start value not finite (the per-row build's bound is
    // unknown then, and its scan finds P not finite).
    Bits failed = beyond(off, kMax) | beyond(diag, kMax);
    Vec bound = select(greater(aoff, adiag), aoff, adiag);

    Vec *const P = p_, *const Wc = wc_;
    for (index_t p = 0; p < n; ++p)
      for (index_t q = 0; q < n; ++q) P[p * n + q] = p == q ? diag : off;

    const Vec sav = O::set(sqrt_A_), av = O::set(A), one = O::set(1.0);
    std::int64_t done = 0;  // groups 1..done are applied
    for (index_t pos = 0; pos < count && !all_failed(failed);) {
      const std::int32_t j = g.label(cols[pos]);
      const index_t end = ends[pos], k = end - pos;
      const std::int32_t *rows = cols + pos;
      // (Empty groups before j need a finite P: the same test as the update's, which follows.)
      failed |= ~safe(bound, sav);
      // t, row outer, column inner.
      Vec t = O::set(0.0);
      for (index_t a = 0; a < k; ++a)
        for (index_t b = 0; b < k; ++b) t = t + P[rows[a] * n + rows[b]];
      // u of every row, and their mass for the bound.
      Vec mass = O::set(0.0);
      for (index_t p = 0; p < n; ++p) {
        Vec sum = O::set(0.0);
        for (index_t e = 0; e < k; ++e) sum = sum + (P[p * n + rows[e]] * sav) * sav;
        u_[p] = sum;
        mass = mass + vabs(sum);
      }
      const Vec c = t * av + one;
      D = D * c;
      // Rows whose u is the same in every lane, bit for bit, have the same row of W/c, which
      // is formed once (update_classified's rule, in every lane at once).
      std::int32_t cls[NC];
      index_t nd = 0;
      for (index_t p = 0; p < n; ++p) {
        index_t d = 0;
        while (d < nd && !same_bits(ud_[d], u_[p])) ++d;
        if (d == nd) ud_[nd++] = u_[p];
        cls[p] = static_cast<std::int32_t>(d);
      }
      for (index_t d = 0; d < nd; ++d) {
        const Vec ux = ud_[d];
        Vec acc[NC];
        for (index_t q = 0; q < n; ++q) acc[q] = O::set(0.0);
        for (index_t e = 0; e < k; ++e) {
          const Vec *gr = P + rows[e] * n;
          for (index_t q = 0; q < n; ++q) acc[q] = acc[q] + ux * gr[q];
        }
        for (index_t q = 0; q < n; ++q) Wc[d * n + q] = acc[q] / c;
      }
      for (index_t p = 0; p < n; ++p)
        for (index_t q = 0; q < n; ++q) P[p * n + q] = P[p * n + q] - Wc[cls[p] * n + q];
      // The bound after the update (Build::bound_after, lane-wise).
      const Vec margin = O::set(1.0 + 0x1p-30), big = O::set(kSafeBound);
      const Vec sums = O::set(static_cast<double>(k)) * mass * bound * margin;
      const Vec ac = vabs(c);
      const Vec next = (bound + select((Bits)(ac >= one), sums, sums / ac)) * margin;
      bound = select((Bits)(sums < big) & (Bits)(next < big), next, O::set(-1.0));
      done = j;
      pos = end;
    }
    if (G - done > 0) failed |= ~safe(bound, sav);

    // The quadratic forms, every lane its own row: x_q of the rows read in place when they are
    // consecutive, else gathered.
    const index_t N = c_.N;
    index_t rowid[kLanes];
    for (int l = 0; l < kLanes; ++l) rowid[l] = c_.order[first + l];
    bool consecutive = true;
    for (int l = 1; l < kLanes; ++l) consecutive = consecutive && rowid[l] == rowid[0] + l;
    Vec x[NC];
    for (index_t q = 0; q < n; ++q) {
      if (consecutive) {
        x[q] = O::load(c_.data + at(rowid[0], q, N));
      } else {
        double xs[kLanes];
        for (int l = 0; l < kLanes; ++l) xs[l] = c_.data[at(rowid[l], q, N)];
        x[q] = O::load(xs);
      }
    }
    double denom[kLanes];
    for (int l = 0; l < kLanes; ++l) denom[l] = std::sqrt(D[l]) * job.norm;
    for (index_t b = -1; b < job.nmembers; ++b) {
      const Vec Q = forms<NC>(x, P, b < 0 ? nullptr : job.maps + b * n);
      if (double *const to = job.out->staged(first, b + 1)) {
        for (int l = 0; l < kLanes; ++l)
          if (!lane_set(failed, l)) to[l] = std::exp(-0.5 * Q[l]) / denom[l];
      } else {
        double *const column = job.out->column(b + 1);
        for (int l = 0; l < kLanes; ++l)
          if (!lane_set(failed, l)) column[rowid[l]] = std::exp(-0.5 * Q[l]) / denom[l];
      }
    }
    for (int l = 0; l < kLanes; ++l)
      if (lane_set(failed, l)) per_row(first + l);
  }

  static bool all_failed(const Bits &failed) {
    for (int l = 0; l < kLanes; ++l)
      if (!lane_set(failed, l)) return false;
    return true;
  }

  const LikeCall &c_;
  const double sqrt_A_;
  Vec p_[kMaxN * kMaxN];   // P
  Vec wc_[kMaxN * kMaxN];  // the distinct rows of W/c
  Vec u_[kMaxN], ud_[kMaxN];  // u of every row, and its distinct values
};

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LIKE_LANES_INL_H_

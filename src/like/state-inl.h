// What every strategy of one build of P shares, for one target: the call, P and its two blocks
// of scratch, and what is known of P (a bound on its entries, whether it is NaN throughout,
// whether it still has the start's symmetry).
//
// Method. The fast updates leave out terms that are exact zeros only while sqrt(A), every entry
// of P and every P[p][r] * sqrt(A) are finite. That is tracked by an upper bound on |P|:
// |P - W/c| <= |P| + |W/c|, and every sum of W is at most k * sum|u_d| * |P| before its
// division by c; the sums' rounding is covered by a margin. A bound that fails its comparison
// (an overflow, a NaN, a tiny c) is dropped, and P is scanned when next needed.
// Special cases: bound = -1 means unknown; a P that is NaN throughout ends the build.
// Cost: O(distinct u) per update for the bound; a scan of P (n^2) only when the bound is lost.
#ifndef KORVAL_LIKE_STATE_INL_H_
#define KORVAL_LIKE_STATE_INL_H_

#include <cmath>

#include "common/offsets.h"
#include "common/target.h"
#include "like/like_kernel.h"
#include "like/precision.h"

#include "like/sums-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

// Below this bound on |P| and |P| * sqrt(A), the terms of u are finite; the corrections W/c
// are bounded from u and c before the bound on the updated P is taken.
constexpr double kSafeBound = 0x1p1000;

struct Scan {
  bool all_finite, all_nan;
  double max_abs;
};

// One pass over P: whether it is finite throughout, NaN throughout, and its largest |entry|.
inline Scan scan(const double *P, index_t count) {
  Scan r{true, true, 0.0};
  for (index_t e = 0; e < count; ++e) {
    const double x = P[e];
    if (!finite(x)) r.all_finite = false;
    if (x == x) r.all_nan = false;
    const double ax = __builtin_fabs(x);
    if (ax > r.max_abs) r.max_abs = ax;
  }
  return r;
}

struct Build {
  Build(const LikeCall &c, double *p, double *w, double *u)
      : call(c), n(c.n), P(p), W(w), U(u), sqrt_A(std::sqrt(c.A)) {}

  const LikeCall &call;
  const index_t n;
  // P dense, row by row; W and U of n^2 doubles each, which the strategies divide among them.
  double *const P, *const W, *const U;
  const double sqrt_A;
  Grouping g{nullptr, 0};
  double bound = -1.0;  // |P| <= bound, or -1: unknown
  bool all_nan = false;
  // No literal update so far in this build: the columns not yet grouped are interchangeable, so
  // P between two of them is one value off the diagonal and one on it.
  bool uniform = true;

  // Whether the bound allows a fast update, given that P is known to be finite within it.
  bool bound_safe() const { return bound >= 0.0 && bound < kSafeBound; }

  // The bound after an update whose distinct values of u are u[0..nd).
  void update_bound(const double *u, index_t nd, index_t k, double c) {
    double u_mass = 0.0;
    for (index_t e = 0; e < nd; ++e) u_mass += __builtin_fabs(u[e]);
    bound_after(u_mass, k, c);
  }

  // The bound after an update whose values of u have u_mass = sum |u_d| (or more).
  void bound_after(double u_mass, index_t k, double c) {
    const double sums = static_cast<double>(k) * u_mass * bound * (1.0 + 0x1p-30);
    // (c is at least 1 in most updates, and the division is then left out.)
    const double ac = __builtin_fabs(c);
    const double next = (bound + (ac >= 1.0 ? sums : sums / ac)) * (1.0 + 0x1p-30);
    bound = sums < kSafeBound && next < kSafeBound ? next : -1.0;  // NaN fails too
  }

  // The bound, NaN and finiteness from a scan of the dense P.
  Scan rescan() {
    const Scan r = scan(P, n * n);
    bound = r.all_finite ? r.max_abs : -1.0;
    return r;
  }
};

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LIKE_STATE_INL_H_

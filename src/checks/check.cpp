// check: per (row, grouping) pair, whether the covariance is positive definite and whether
// like's operation order evaluates its density accurately.
//
// Codes, status[i + m*N]:
//   0  positive definite; like's density is within kCheckTolerance * (1 + Q) relative of the
//      exact one (Q = x^T Sigma^-1 x) for every finite row whose density is a normal double;
//   1  not positive definite, or s, A or B not finite: exactly the pairs where loglike writes
//      NaN for a finite row;
//   2  positive definite, but like's order meets a nearly singular intermediate (or the
//      covariance is ill-conditioned), so its density may be off beyond that bound;
//   3  positive definite, but like's determinant (a plain product) or its normalising factor
//      leaves the normal range of a double: densities 0, infinite or without their digits;
//   4  positive definite, but A < 0 and the grouping has a non-empty group: like takes sqrt(A)
//      and writes NaN (loglike evaluates it).
//
// Method.
// - Definiteness is loglike's rule in loglike's arithmetic: s, A, B finite; s > 0;
//   s + k*A > 0 for each non-empty group; 1 + B*w > 0, with w = sum_p k_p / (s + k_p*A) over
//   the parts (the ungrouped part with k_p / s). w is summed in __float128, parts in the order
//   of their first columns, as loglike sums it.
// - With A >= 0, w <= n/s, so 1 + B*w >= 1 + n*B/s. Where that is clearly positive (always
//   for B >= 0), no sum is needed.
// - The accuracy bound follows like's order on the closed forms of its intermediates. Scaled
//   by s (a = A/s, b = B/s), after j groups
//     P_j = I - sum_{l<=j} a/(1 + a k_l) g_l g_l^T - b u u^T / d_j,
//   with u = 1/(1 + a k_l) on group l, 1 elsewhere, d_j = 1 + b w_j, w_j = sum u.
//   Update j divides by c_j = (1 + a k_j) d_j / d_{j-1}.
// - A rounding error E in P_j acts, to first order, as Sigma_j E Sigma_j in the covariance.
//   It moves Q by at most rho_j ||E|| Q and log D by about sqrt(n) (rho_j + ||Sigma_j||) ||E||.
//   rho_j <= ||Sigma_j|| when Sigma_j is positive definite (Sigma_j <= Sigma_G), else
//   ||Sigma_j||^2 / lambda_min(Sigma_G).
// - ||E|| per step: the entries rounded, by kind: P's diagonal, the k x k block and the
//   rank-one part of W/c, the b/d terms spread over all n^2 entries.
// - The start step: h = n*B + s errs like B changed by a rounding; D's factor 1 + n*B/s loses
//   kappa_0 = (1 + n|b|) / |d_0| of its digits. Each c_j loses (1 + a |terms of t|) / c_j.
// - lambda_min(Sigma_G) >= s min(1, d_G), from the secular equation (A >= 0).
// - Status 2 where 2^-53 times the sum of these terms passes kCheckTolerance.
// - Per grouping, the aggregate form of the bound (bound_quick) falls as s grows. So the
//   variances where it passes form a half-line, found once (fast_range); a pair there costs
//   two comparisons. Elsewhere the bound is followed group by group (bound_steps).
// - Range: the partial products pow(s, n) * d_0 * c_1 * ... * c_j of D, and the denominator
//   sqrt(D) * 2.5066282731988805^n, stay within [2^-1021, 2^1023].
// Special cases: N <= 0 or M <= 0 writes nothing. n < 0, A or B not finite, or scratch that
// cannot be had: 1 everywhere. n = 0: status 0 for finite s > 0.
// Accuracy: the bound is first order in the rounding unit. A sum of k terms is taken to err by
// sqrt(k) units of its absolute terms (the probabilistic model of rounding), not k; the sum of
// the terms is then multiplied by 4 (kSafety). Over random sweeps as in
// tests/check/test_check.cpp (8 seeds of 30000 cases, ordinary and nearly singular), like's
// error never passed 0.16 of the bound (0.62 without the factor 4), and 1.7e-11 (1 + Q) at
// status 0. Status 2 fell on 0.05% of the cases of condition number below 100.
// Cost: O(n log n) per grouping, plus O(1) per pair in the fast interval. Outside it, O(G) per
// pair, and O(P) in __float128 for B < 0 close to indefinite. A row whose s equals the
// previous row's copies its status.
#include "checks/check.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/assertions.h"
#include "common/offsets.h"
#include "common/overlap.h"
#include "common/scratch.h"
#include "korval.h"

namespace korval {
namespace {

constexpr double kUnit = 0x1p-53;
// The bound E, in units of 2^-53, with a factor 4 of safety over the sweep's worst ratio of
// error to bound (0.6).
constexpr double kSafety = 4;
constexpr double kLimit = kCheckTolerance / kUnit / kSafety;
constexpr double kLog2Norm = 1.3257480647361592;    // log2(2.5066282731988805), rounded up

enum Status : std::int32_t {
  kFine = 0, kNotDefinite = 1, kInaccurate = 2, kRange = 3, kNegativeGroupvar = 4
};

// One grouping as check uses it.
struct Grouping {
  index_t n = 0;
  // The non-empty groups' sizes in ascending label order (like's update order).
  const std::int32_t *sizes = nullptr;
  std::int32_t count = 0;
  // The parts in the order of their first columns (loglike's order of its sum).
  const std::int32_t *part_size = nullptr;
  const std::int32_t *part_grouped = nullptr;
  std::int32_t parts = 0;
  // Aggregates of the sizes for the quick bound: the largest, sum k^e for e = 1.5 ... 3.5.
  double kmax = 0, s15 = 0, s2 = 0, s25 = 0, s3 = 0, s35 = 0;
  // Every s in [fast_lo, fast_hi] has status 0 (see fast_range).
  double fast_lo = 1, fast_hi = 0;
};

// loglike's rule, in its arithmetic: whether the covariance is positive definite (s, A, B
// finite, s > 0 assumed).
bool definite_exact(double s, double A, double B, const Grouping &g) {
  typedef __float128 L;
  const L ls = s, la = A;
  L w = 0;
  for (std::int32_t p = 0; p < g.parts; ++p) {
    const L k = static_cast<L>(g.part_size[p]);
    if (g.part_grouped[p] && !(ls + k * la > 0)) return false;
    w += k / (g.part_grouped[p] ? ls + k * la : ls);
  }
  return 1 + static_cast<L>(B) * w > 0;
}

// The bound E of the method, following the groups one by one (a >= 0).
double bound_steps(double a, double b, index_t n, const std::int32_t *sizes,
                   std::int32_t count) {
  const double nd = static_cast<double>(n), ab = std::fabs(b), bpos = std::max(b, 0.0);
  const double rn_ = std::sqrt(nd);
  double d = 1 + nd * b, w = nd, kmax = 0;
  const double kappa0 = (1 + nd * ab) / std::fabs(d);
  // Per step: rounding of the entries (e) weighted by rho + ||Sigma_j||; the steps whose
  // Sigma_j is not positive definite are weighted by ||Sigma_j||^2 and divided by
  // lambda_min(Sigma_G) / s at the end.
  double weighted = 0, indefinite = 0, kappa_c = 0;
  const auto add = [&](double e, double sigma, double sigma_abs, bool definite) {
    if (definite) {
      weighted += 2 * sigma * e;
    } else {
      weighted += sigma_abs * e;
      indefinite += sigma_abs * sigma_abs * e;
    }
  };
  {
    const double m0 = 1 + ab / std::fabs(d);
    add(2 * m0, 1 + nd * bpos, 1 + nd * ab, d > 0);
  }
  for (std::int32_t j = 0; j < count; ++j) {
    const double k = sizes[j], rk = std::sqrt(k);
    const double r = 1 / std::fabs(d);
    const double m = 1 + ab * r, pg = 1 + ab * k * r;
    const double grow = 1 + a * k;
    w = (w - k) + k / grow;
    const double dn = 1 + b * w;
    const double c = grow * std::fabs(dn) * r;
    const double rn = 1 / std::fabs(dn);
    kappa_c += (1 + a * rk * k * pg) / c;
    const double rank_one = (rk + 2) * a * (k * pg * pg + nd * (ab * k * r) * (ab * k * r)) / c;
    const double e = 2 * m + rank_one + rn_ * ab * (r + rn);
    kmax = std::max(kmax, k);
    add(e, 1 + nd * bpos + a * kmax, 1 + nd * ab + a * kmax, dn > 0);
    d = dn;
  }
  const double ell = std::min(1.0, d);  // lambda_min(Sigma_G) / s >= this (d > 0: definite)
  const double sigma_g = 1 + nd * bpos + a * kmax;
  const double e_q = 2 * rn_ * sigma_g * (2 + nd * ab / ell);
  return 4 * kappa0 + 4 * (nd + count) + e_q + 4 * nd * ab / ell + 2 * kappa_c +
         (rn_ + 1) * (weighted + indefinite / ell);
}

// The same bound from the aggregates of the sizes, valid where d_0 = 1 + n b > 0 (then every
// d_j >= min(1, d_0) and every c_j >= 1): at least bound_steps.
double bound_quick(double a, double b, const Grouping &g) {
  const double nd = static_cast<double>(g.n), ab = std::fabs(b), bpos = std::max(b, 0.0);
  const double rn = std::sqrt(nd);
  const double d0 = 1 + nd * b, dmin = std::min(1.0, d0);
  const double q = ab / dmin;  // |b| / d_j <= q
  const double G = g.count;
  const double sigma_g = 1 + nd * bpos + a * g.kmax;
  // sum_j e_j, with pg <= 1 + q k, c_j >= 1 and sum k <= n:
  //   sum_j (sqrt k + 2) (k (1 + q k)^2 + n q^2 k^2)
  const double poly = g.s15 + 2 * q * g.s25 + q * q * g.s35 + nd * q * q * g.s25 +
                      2 * (nd + 2 * q * g.s2 + q * q * g.s3 + nd * q * q * g.s2);
  const double e_sum = 2 * (1 + q) + G * (2 * (1 + q) + 2 * rn * q) + a * poly;
  const double kappa_c = G + a * (g.s15 + q * g.s25);
  const double e_q = 2 * rn * sigma_g * (2 + nd * ab / dmin);
  return 4 * (1 + nd * ab) / d0 + 4 * (nd + G) + e_q + 4 * nd * ab / dmin + 2 * kappa_c +
         (rn + 1) * 2 * sigma_g * e_sum;
}

// Whether like's partial determinants and its denominator stay in the normal range, given
// pow(s, n) and the factors d_0, c_1, ... (closed forms). Conservative in binary exponents
// first; exactly (to a fraction of a bit) where that is not enough.
bool in_range(double s, double a, double b, const Grouping &g) {
  const index_t n = g.n;
  const double nd = static_cast<double>(n);
  if (n == 0) return true;
  if (nd * kLog2Norm > 1022) return false;  // pow(2.5066282731988805, n) overflows
  const double d0 = 1 + nd * b;
  // A singular intermediate (d_j = 0) is left to the accuracy bound, which is infinite there.
  if (d0 == 0) return true;
  const double es = std::ilogb(s);
  // |D_j| / s^n lies in [min(1, |d_0|) ... , (1 + n|b|) (1 + a kmax)^G] for a >= 0 and
  // d_0 > 0; the exact walk below covers the rest.
  if (d0 > 0) {
    const double lo_r = b >= 0 ? 0.0 : std::ilogb(d0);
    const double hi_r = std::ilogb(1 + nd * std::fabs(b)) + 1 +
                        g.count * (std::ilogb(1 + a * g.kmax) + 1.0);
    const double lo = nd * es + lo_r, hi = nd * (es + 1) + hi_r;
    if (nd * es >= -1021 && nd * (es + 1) <= 1023 && lo >= -1021 && hi <= 1023 &&
        lo / 2 + nd * (kLog2Norm - 1e-9) >= -1021 && hi / 2 + nd * kLog2Norm <= 1023)
      return true;
  }
  const double ls = nd * std::log2(s);
  if (!(ls >= -1021 && ls <= 1023)) return false;
  double lp = std::log2(std::fabs(d0)), lo = lp, hi = lp, d = d0, w = nd;
  for (std::int32_t j = 0; j < g.count; ++j) {
    const double k = g.sizes[j], grow = 1 + a * k;
    w = (w - k) + k / grow;
    const double dn = 1 + b * w;
    if (dn == 0) return true;
    lp += std::log2(grow) + std::log2(std::fabs(dn)) - std::log2(std::fabs(d));
    lo = std::min(lo, lp);
    hi = std::max(hi, lp);
    d = dn;
  }
  const double margin = 1;  // bits, for the roundings of the products and of this walk
  lo += ls - margin;
  hi += ls + margin;
  return lo >= -1021 && hi <= 1023 && lp + ls - margin >= -2042 &&
         (lp + ls - margin) / 2 + nd * kLog2Norm >= -1021 &&
         (lp + ls + margin) / 2 + nd * kLog2Norm <= 1023;
}

std::int32_t status_of(double s, double A, double B, const Grouping &g) {
  if (!std::isfinite(s) || !(s > 0)) return kNotDefinite;
  const double nd = static_cast<double>(g.n);
  if (A < 0 && g.count > 0)
    return definite_exact(s, A, B, g) ? kNegativeGroupvar : kNotDefinite;
  // A >= 0 here, or no group: w <= n/s.
  const double a = std::max(A, 0.0) / s, b = B / s;
  if (B < 0) {
    const double d0 = 1 + nd * b;
    // d0's rounding is below 4 units of 1 + n|b| (b = B/s rounded, n*b, the sum).
    if (!(d0 > 8 * kUnit * (1 + nd * std::fabs(b))) && !definite_exact(s, A, B, g))
      return kNotDefinite;
  }
  if (!in_range(s, a, b, g)) return kRange;
  if (1 + nd * b > 0 && bound_quick(a, b, g) <= kLimit) return kFine;
  return bound_steps(a, b, g.n, g.sizes, g.count) <= kLimit ? kFine : kInaccurate;
}

// The interval of s in which every pair of the grouping has status 0 by the quick bound and
// the range, so that a pair there costs two comparisons. The quick bound falls as s grows (each
// of its terms grows with a = A/s, |b| = |B|/s and 1/d_0), so {s : bound_quick <= kLimit / 2}
// is a half-line [s_acc, inf), found by bisection on t = 1/s (over the bit patterns of t, which
// order like the values). The half margin covers the rounding of 1/s and of the bound. There
// the bound gives 1 + a kmax < kLimit and d_0 > 4 / kLimit, so |D_j| / s^n lies within
// [2^-21, 2^(23 (G + 1))] and the range holds for n log2 s in the interval below.
// (smallest_s, the smallest row variance of the call, is tried first: where it passes, no
// bisection is needed.)
void fast_range(double A, double B, double smallest_s, Grouping *g) {
  g->fast_lo = 1;
  g->fast_hi = 0;
  if (A < 0 && g->count > 0) return;
  const double nd = static_cast<double>(g->n);
  const double Ap = std::max(A, 0.0);
  const auto passes = [&](double t) {
    if (!(1 + nd * (B * t) > 0)) return false;
    return bound_quick(Ap * t, B * t, *g) <= kLimit / 2;
  };
  double s_acc = smallest_s;
  if (!(smallest_s > 0 && smallest_s <= DBL_MAX && passes(1 / smallest_s))) {
    std::uint64_t lo = 0, hi = 0x7ff0000000000000u;  // t = 0 and t = +inf
    if (!passes(0.0)) return;
    for (int it = 0; it < 28; ++it) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      double t;
      std::memcpy(&t, &mid, sizeof t);
      (passes(t) ? lo : hi) = mid;
    }
    double t_lo;
    std::memcpy(&t_lo, &lo, sizeof t_lo);
    if (!(t_lo > 0)) return;
    s_acc = 1 / t_lo;
  }
  if (g->n == 0) {
    g->fast_lo = s_acc;
    g->fast_hi = DBL_MAX;
    return;
  }
  const double ls_lo = -1021 + 21 + 3;
  const double ls_hi = std::min(1023.0, 2046 - 2 * nd * kLog2Norm) - 23.0 * (g->count + 1) - 3;
  if (!(ls_lo < ls_hi)) return;
  g->fast_lo = std::max(s_acc, std::exp2(ls_lo / nd) * (1 + 0x1p-40));
  g->fast_hi = std::exp2(ls_hi / nd) * (1 - 0x1p-40);
}

}  // namespace

double check_error_bound(double s, double A, double B, std::int32_t n, const std::int32_t *sizes,
                         std::int32_t count) {
  return kSafety * kUnit * bound_steps(A / s, B / s, n, sizes, count);
}

void check_on(const std::int32_t *dims, const double *rowvar, const double *groupvar,
              const double *commonvar, const std::int32_t *labels,
              const std::int32_t *ngroupings, const std::int32_t *ngroups,
              std::int32_t *status) {
  const index_t N = dims[0], n = dims[1], M = ngroupings[0];
  const std::size_t cells = table_size(dims[0], ngroupings[0]);
  if (cells == 0) return;
  const double A = groupvar[0], B = commonvar[0];
  const auto fill = [&](std::int32_t code) {
    for (std::size_t e = 0; e < cells; ++e) status[e] = code;
  };
  if (n < 0 || !std::isfinite(A) || !std::isfinite(B)) {
    fill(kNotDefinite);
    return;
  }
  // Scratch: the sort keys (n words) and five int32 arrays of n + 1.
  const std::size_t un = static_cast<std::size_t>(n);
  Scratch scratch;
  if (!scratch.allocate(un + 3 * (un + 1) + 2)) {
    fill(kNotDefinite);
    return;
  }
  std::uint64_t *keys = reinterpret_cast<std::uint64_t *>(scratch.get());
  std::int32_t *sizes = reinterpret_cast<std::int32_t *>(keys + un);
  std::int32_t *part_first = sizes + (un + 1);
  std::int32_t *part_size = part_first + (un + 1);
  std::int32_t *part_grouped = part_size + (un + 1);
  std::int32_t *order = part_grouped + (un + 1);
  double smallest_s = HUGE_VAL, largest_s = -HUGE_VAL;
  bool any_nan = false;
  for (index_t i = 0; i < N; ++i) {
    smallest_s = std::min(smallest_s, rowvar[i]);  // NaN skipped
    largest_s = std::max(largest_s, rowvar[i]);
    any_nan |= std::isnan(rowvar[i]);
  }
  for (index_t m = 0; m < M; ++m) {
    // The grouping's groups (sorted by label, then column) and parts.
    const std::int32_t G = ngroups[m];
    std::size_t q = 0;
    std::int32_t loose = 0, loose_first = -1;
    for (index_t k = 0; k < n; ++k) {
      const std::int32_t label = labels[m + k * M];
      if (label >= 1 && label <= G) {
        keys[q++] = (static_cast<std::uint64_t>(label) << 32) | static_cast<std::uint64_t>(k);
      } else {
        if (loose == 0) loose_first = static_cast<std::int32_t>(k);
        ++loose;
      }
    }
    std::sort(keys, keys + q);
    Grouping g;
    g.n = n;
    std::int32_t count = 0;
    for (std::size_t e = 0; e < q; ++e) {
      if (e == 0 || (keys[e] >> 32) != (keys[e - 1] >> 32)) {
        part_first[count] = static_cast<std::int32_t>(keys[e] & 0xFFFFFFFFu);
        sizes[count++] = 0;
      }
      ++sizes[count - 1];
    }
    std::int32_t parts = count;
    for (std::int32_t p = 0; p < count; ++p) {
      const double k = sizes[p];
      g.kmax = std::max(g.kmax, k);
      const double rk = std::sqrt(k);
      g.s15 += k * rk;
      g.s2 += k * k;
      g.s25 += k * k * rk;
      g.s3 += k * k * k;
      g.s35 += k * k * k * rk;
    }
    if (loose > 0) {
      part_first[parts] = loose_first;
      sizes[parts++] = loose;  // past the groups: not read as a group
    }
    for (std::int32_t p = 0; p < parts; ++p) order[p] = p;
    std::sort(order, order + parts,
              [&](std::int32_t x, std::int32_t y) { return part_first[x] < part_first[y]; });
    for (std::int32_t p = 0; p < parts; ++p) {
      part_size[p] = sizes[order[p]];
      part_grouped[p] = order[p] < count;
    }
    KORVAL_ASSERT(static_cast<std::size_t>(parts) <= un + 1);
    g.sizes = sizes;
    g.count = count;
    g.part_size = part_size;
    g.part_grouped = part_grouped;
    g.parts = parts;
    fast_range(A, B, smallest_s, &g);
    std::int32_t *out = status + m * N;
    const double lo = g.fast_lo, hi = g.fast_hi;
    if (!any_nan && smallest_s >= lo && largest_s <= hi) {  // every row
      std::memset(out, 0, static_cast<std::size_t>(N) * sizeof *out);
      continue;
    }
    // Status 0 inside the fast interval, -1 elsewhere; then the rest.
    std::int32_t open = 0;
    for (index_t i = 0; i < N; ++i) {
      const bool fast = rowvar[i] >= lo && rowvar[i] <= hi;
      out[i] = fast ? kFine : -1;
      open |= !fast;
    }
    if (!open) continue;
    for (index_t i = 0; i < N; ++i) {
      if (out[i] != -1) continue;
      const double s = rowvar[i];
      if (i > 0 && std::memcmp(&s, &rowvar[i - 1], sizeof s) == 0) {
        out[i] = out[i - 1];
        continue;
      }
      out[i] = status_of(s, A, B, g);
    }
  }
}

}  // namespace korval

extern "C" KORVAL_API void check(const int32_t *dims, const double *rowvar,
                                 const double *groupvar, const double *commonvar,
                                 const int32_t *labels, const int32_t *ngroupings,
                                 const int32_t *ngroups, int32_t *status) noexcept {
  KORVAL_ASSERT(korval::density_args_disjoint(nullptr, dims, rowvar, groupvar, commonvar, labels,
                                              ngroupings, ngroups, status, sizeof *status));
  korval::check_on(dims, rowvar, groupvar, commonvar, labels, ngroupings, ngroups, status);
}

// loglike for one target: the closed form, vectorised across rows. Two kernels: the run
// kernel (RunBlocks, described where it is defined) for the run layout of loglike_kernel.h,
// and the general one (Blocks), described here, for every other call.
//
// Method: for a row x with variance s and a grouping split into parts (its non-empty groups,
// plus the ungrouped columns as one part), C = s*I + A*sum_j g_j g_j^T is block diagonal and
// the covariance is C + B*1*1^T. With part sizes k_p, part means m_p and the pooled
// within-part sum of squares W = sum_k (x_k - m_part(k))^2, and beta_p = k_p / (s + k_p*A)
// (beta_p = k_p / s for the ungrouped part),
//   w  = 1^T C^-1 1 = sum_p beta_p,     mu = sum_p beta_p m_p / w,
//   Q  = W / s + sum_p beta_p (m_p - mu)^2 + w mu^2 / (1 + B w),
//   log det = n log s + sum_groups log((s + k_p A) / s) + log(1 + B w),
// every term of Q non-negative, so nothing cancels. The row is shifted by its first value c
// before anything is summed (all means and mu are relative to c, and the last term uses
// mu + c), so that a large common offset costs no accuracy. Each part is summed in one pass
// relative to its own first value r: with the deviations d = x - r, m_p = r + (sum d) / k and
// the part's share of W is sum d^2 - (sum d)^2 / k, which keeps the digits of a part that is
// tight about a value far from c; the subtraction loses at most the factor (sum d^2) / W,
// below k + 1 since r is one of the part's values (about 2 for values spread at random), and
// where that passes 8 a lane's W is formed again in two passes.
// One lane holds one row: a block of rows is copied, shifted, into contiguous working storage
// and every grouping is evaluated on it, each output column written contiguously; the columns
// are summed for the whole block, the rest is done on at most two registers at a time. The
// per-type quantities (beta and the log ratio, which depend only on s and the part's size)
// and n log s are formed once per block, and kept for the next block when its variances are
// the same. Rows left over by the whole registers are done by one more register block ending
// at the last row, which overlaps rows already done (each lane is evaluated on its own, so
// they are written again with the same bits); rows one at a time only where N < lanes. Pairs
// the kernel cannot evaluate within its bounds (loglike_kernel.h) are redone by the careful
// evaluation.
// Special cases: a block whose lanes hold a NaN or a value beyond kFastDataMax, a row not
// marked fast, a common term 1 + B*w below kFastCommonMin (B < 0), or a result whose rounding
// bound passes its tolerance has those lanes recomputed by loglike_careful, which applies the
// rules on NaN and infinities; every other lane is written by the kernel.
// Cost: per pair about n + 3P vector operations (P parts) and one logarithm; per row, one
// logarithm and two divisions per type.
// Written over the vector operations of common/simd-inl.h and the logarithm of
// common/vlog-inl.h, which the target's translation unit includes first.
#ifndef KORVAL_LOGLIKE_LOGLIKE_INL_H_
#define KORVAL_LOGLIKE_LOGLIKE_INL_H_

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/assertions.h"
#include "common/offsets.h"
#include "common/target.h"
#include "loglike/loglike_kernel.h"

#include "common/simd-inl.h"
#include "common/vlog-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

// Marks the lanes whose value is NaN or beyond kFastDataMax in magnitude.
template <class V, class F>
inline void note_large(F *flag, const V &x) {
  *flag |= beyond(x, kFastDataMax);
}

// s + k*A to within a rounding or two even when k*A nearly cancels s (A < 0): k*A is split
// into its rounded value and its exact error (Dekker's product, no fused multiply-add).
template <class V>
inline V sum_with_product(V s, double k, double A) {
  typedef Ops<V> O;
  const V kv = O::set(k), av = O::set(A), split = O::set(134217729.0);
  const V p = kv * av;
  const V tk = split * kv, ta = split * av;
  const V kh = tk - (tk - kv), kl = kv - kh;
  const V ah = ta - (ta - av), al = av - ah;
  const V err = ((kh * ah - p) + kh * al + kl * ah) + kl * al;
  return (s + p) + err;
}

constexpr index_t kSkew = 40;  // 320 bytes

// The per-part and per-pair work of a block is done on at most two registers at a time (H, a
// part of V), which keeps its sums in registers.
template <class V>
struct HalfOf {
  typedef V type;
};
template <>
struct HalfOf<Pack<4>> {
  typedef Pack<2> type;
};

template <class V>
class Blocks {
 public:
  Blocks(const LoglikeCall &c, double *work, long double *sums)
      : c_(c),
        sums_(sums),
        norm_(static_cast<double>(c.n) * c.log_norm),
        second_order_(3 * (static_cast<double>(c.n) * static_cast<double>(c.n) + 1) * 0x1p-104),
        quick_(std::max(6 * 0x1p-52, 2 * second_order_)) {
    const index_t W = Ops<V>::kWidth;
    // The arrays start at different offsets modulo 4096 bytes (kSkew doubles apart), so that a
    // store into one is never mistaken for the producer of a load from another.
    Y_ = work;
    D_ = Y_ + 2 * c.n * W + kSkew;
    mean_ = D_ + 2 * c.n * W + kSkew;
    beta_ = mean_ + c.n * W + kSkew;
    logr_ = beta_ + c.types * W + kSkew;
  }

  // Rows i, i + W, ... while a whole block fits; returns the first row not done. With
  // `to_end`, rows left over then (fewer than W) are done by one more block ending at row
  // N - 1, which overlaps the rows before it when there are at least W: each lane is evaluated
  // on its own, so a row done twice is written twice with the same bits.
  index_t run(index_t i, bool to_end = false) {
    const index_t W = Ops<V>::kWidth;
    for (; i + W <= c_.N; i += W) block(i);
    if (to_end && i < c_.N && c_.N >= W) {
      block(c_.N - W);
      i = c_.N;
    }
    return i;
  }

 private:
  typedef Ops<V> O;
  typedef typename HalfOf<V>::type H;
  typedef Ops<H> OH;
  typedef typename FlagOf<H>::type HFlag;
  static constexpr index_t kW = Ops<V>::kWidth, kH = Ops<H>::kWidth;
  static_assert(kW % kH == 0, "a block is whole parts");

  // The per-row quantities of lanes h .. h + kH - 1.
  void tabulate(index_t h) {
    const index_t W = kW;
    const H s = OH::load(s_ + h), inv_s = OH::set(1.0) / s;
    OH::store(inv_s_ + h, inv_s);
    OH::store(nlogs_ + h, OH::set(static_cast<double>(c_.n)) * vlog(s));
    // With A >= 0, (s + kA)/s = 1 + k (A/s) loses nothing and costs no division; with A < 0,
    // s + kA is formed with the exact error of kA, as it may nearly cancel s.
    const H ratio = OH::set(c_.A) * inv_s;
    for (index_t t = 0; t < c_.types; ++t) {
      const double k = static_cast<double>(c_.type_k[t]);
      const H kv = OH::set(k);
      H beta = kv * inv_s, logr = OH::set(0.0);
      if (c_.type_grouped[t]) {
        if (c_.A < 0) {
          const H sigma = sum_with_product(s, k, c_.A);
          beta = kv / sigma;
          logr = vlog(sigma / s);
        } else {
          const H rel = OH::set(1.0) + kv * ratio;
          beta = beta / rel;
          logr = vlog(rel);
        }
      }
      OH::store(beta_ + t * W + h, beta);
      OH::store(logr_ + t * W + h, logr);
    }
  }

  void block(index_t i) {
    const index_t W = kW, n = c_.n, N = c_.N;
    // Local copies: the stores below could otherwise alias the members.
    double *const Y = Y_, *const D = D_;
    const V s = O::load(c_.rowvar + i);
    if (!have_ || !same_bits(s, O::load(s_))) {
      O::store(s_, s);
      for (index_t h = 0; h < W; h += kH) tabulate(h);
    }
    have_ = true;
    const V shift = O::load(c_.data + i);
    typename FlagOf<V>::type large{};
    V y2 = O::set(0.0);
    for (index_t k = 0; k < n; ++k) {
      const V x = O::load(c_.data + i + k * N);
      note_large(&large, x);
      const V y = x - shift;
      y2 = y2 + y * y;
      O::store(Y + k * W, y);
      if (c_.two_copies) O::store(Y + (n + k) * W, y);
    }
    O::store(shift_, shift);
    O::store(y2s_, y2 * O::load(inv_s_));
    any_careful_ = c_.B < 0;
    for (index_t l = 0; l < W; ++l) {
      careful_[l] = !c_.row_fast[i + l] || lane_set(large, l);
      any_careful_ |= careful_[l];
    }

    const V zero = O::set(0.0);
    for (index_t m = 0; m < c_.M; ++m) {
      const LoglikeGrouping &g = c_.grouping[m];
      const index_t P = g.parts, added = g.added;
      const LoglikeStep *st = c_.steps + m * n;
      // Every part has its reference and one stored step; the adds come before the stores.
      KORVAL_ASSERT(P >= 1 && added >= 0 && added + P <= n);
      KORVAL_ASSERT(g.copies == 1 || (g.copies == 2 && c_.two_copies));
      // The deviations d of the later columns from their parts' references, into the sums of
      // the parts; d^2 into dd.
      // (These loops, and those over the parts, are unrolled twice: their counter and index
      // arithmetic is otherwise about a tenth of their instructions.)
      V dd = zero;
#pragma GCC unroll 2
      for (index_t e = n - P; e < n; ++e) {
        const V d = O::load(Y + st[e].col * W) - O::load(Y + st[e].slot * W);
        O::store(D + st[e].slot * W, d);
        dd = dd + d * d;
      }
      if (g.copies == 2) {
        const std::int32_t *firsts = c_.part_first + m * n;
        for (index_t p = 0; p < P; ++p) O::store(D + (n + firsts[p]) * W, zero);
      }
#pragma GCC unroll 2
      for (index_t e = 0; e < added; ++e) {
        double *t = D + st[e].slot * W;
        const V d = O::load(Y + st[e].col * W) - O::load(Y + st[e].slot * W);
        O::store(t, O::load(t) + d);
        dd = dd + d * d;
      }
      O::store(dd_, dd);
      for (index_t h = 0; h < W; h += kH) finish(i, m, h);
    }
  }

  // Grouping m on lanes h .. h + kH - 1, from the part sums and dd.
  void finish(index_t i, index_t m, index_t h) {
    const index_t W = kW, n = c_.n, N = c_.N;
    const double *const Y = Y_ + h, *const D = D_ + h;
    double *const mean = mean_ + h;
    const double *const beta = beta_ + h, *const logr = logr_ + h;
    const LoglikeGrouping &g = c_.grouping[m];
    const index_t P = g.parts;
    const std::int32_t *pt = c_.part_type + g.part0, *firsts = c_.part_first + m * n;
    const double *invk = c_.type_invk;
    const H one = OH::set(1.0), zero = OH::set(0.0);
    // The part means, reference plus mean deviation; W = dd - sum_p (sum d)^2 / k on the way,
    // and w and the log ratios.
    H dd = OH::load(dd_ + h), w = zero, lg = zero;  // dd_raw = sum d^2, then W
    // The between-part sum in the same pass, about the first part's mean a (0 exactly for one
    // part), which saves a second pass over the parts:
    //   between = sum_p beta_p (m_p - a)^2 - (sum_p beta_p (m_p - a))^2 / w,
    // which loses the factor z2a / between of its digits to the subtraction (about 2 for means
    // spread at random); where that passes 8 it is formed again about mu.
    H a = zero, za = zero, z2a = zero;
    const auto mean_of = [&](index_t p, H sum) __attribute__((always_inline)) {
      const std::int32_t t = pt[p];
      const H dev = sum * OH::set(invk[t]), mp = OH::load(Y + firsts[p] * W) + dev;
      const H b = OH::load(beta + t * W);
      OH::store(mean + p * W, mp);
      dd = dd - sum * dev;
      w = w + b;
      lg = lg + OH::load(logr + t * W);
      if (p == 0) {
        a = mp;
      } else {
        const H d = mp - a, bd = b * d;
        za = za + bd;
        z2a = z2a + bd * d;
      }
    };
    mean_of(0, g.copies == 1 ? OH::load(D + firsts[0] * W)
                             : OH::load(D + firsts[0] * W) + OH::load(D + (n + firsts[0]) * W));
    if (g.copies == 1)
#pragma GCC unroll 2
      for (index_t p = 1; p < P; ++p) mean_of(p, OH::load(D + firsts[p] * W));
    else
#pragma GCC unroll 2
      for (index_t p = 1; p < P; ++p)
        mean_of(p, OH::load(D + firsts[p] * W) + OH::load(D + (n + firsts[p]) * W));
    // What depends on w and mu alone first, that its divisions and logarithm overlap the rest.
    const H dmu = za / w, mu = a + dmu;
    const H den = one + OH::set(c_.B) * w, mc = mu + OH::load(shift_ + h);
    const H common = w * (mc * mc) / den, log_den = vlog(den);
    H between = z2a - za * dmu;
    const HFlag spread_lost = greater(z2a, OH::set(8.0) * between);
    if (any_set(spread_lost)) {
      H again = zero;
      for (index_t q = 0; q < P; ++q) {
        const H d = OH::load(mean + q * W) - mu;
        again = again + OH::load(beta + pt[q] * W) * (d * d);
      }
      between = select(spread_lost, again, between);
    }
    // W loses the factor dd_raw / W of its digits to the subtraction in mean_of (at most k + 1,
    // the reference being one of the part's values, about 2 for values spread at random);
    // where that passes 8, W is formed again in two passes, from the deviations from the means.
    const H dd_raw = OH::load(dd_ + h);
    const HFlag cancelled = greater(dd_raw, OH::set(8.0) * dd);
    if (any_set(cancelled)) {
      double *const at_ref = D_ + h;  // the sums are spent: the means take their slots
      for (index_t p = 0; p < P; ++p) {
        OH::store(at_ref + firsts[p] * W, OH::load(mean + p * W));
        if (g.copies == 2) OH::store(at_ref + (n + firsts[p]) * W, OH::load(mean + p * W));
      }
      H again = zero;
      for (index_t p = 0; p < P; ++p) {
        const H d = OH::load(Y + firsts[p] * W) - OH::load(mean + p * W);
        again = again + d * d;
      }
      const LoglikeStep *st = c_.steps + m * n;
      const auto add = [&](index_t e) {
        const H d = OH::load(Y + st[e].col * W) - OH::load(at_ref + st[e].slot * W);
        again = again + d * d;
      };
      for (index_t e = 0; e < g.added; ++e) add(e);
      for (index_t e = n - P; e < n; ++e) add(e);
      dd = select(cancelled, again, dd);
    }
    // sum beta m^2, for the bound below: between + w mu^2 to within a few roundings.
    const H z2 = between + w * (mu * mu);
    const H within = dd * OH::load(inv_s_ + h);
    const H Q = within + between + common;
    const H ld = OH::load(nlogs_ + h) + lg + log_den;
    const H res = OH::set(-0.5) * (Q + ld) - OH::set(norm_);
    double *out = c_.dens + i + h + m * N;
    OH::store(out, res);
    // The shifted values carry a rounding of up to 2^-53 of their size, which a part far from
    // the shift but tight within itself (or means far from it but close to each other) turns
    // into a large error of the within-part or between-part sums. Bound that error, with
    // Y2 = sum y^2 and Z2 = sum beta m^2, by
    //   e = 2^-52 (sqrt(Y2 W) / s + sqrt(between Z2)) + (n^2 + 1) 2^-104 (Y2 / s + Z2),
    // and leave the lanes where e may pass tol = 2e-13 (1 + |result|) to the careful
    // evaluation; tested without square roots as each of the three terms below tol / 3. As
    // W <= Y2 and between <= Z2, the test passes wherever q (Y2 / s + Z2) < tol, with
    // q = max(6 2^-52, 6 (n^2 + 1) 2^-104), and is only made where that fails.
    const H tol = OH::set(2e-13) * (one + vabs(res));
    const H y2s = OH::load(y2s_ + h);
    HFlag inexact{};
    if (any_set(greater(OH::set(quick_) * (y2s + z2), tol))) {
      const H lhs = OH::set(9.0 * 0x1p-104) * (y2s * within + between * z2) +
                    OH::set(second_order_) * (y2s + z2) * tol;
      inexact = greater(lhs, tol * tol);
    }
    if (any_careful_ || any_set(inexact))
      for (index_t l = 0; l < kH; ++l)
        if (careful_[h + l] || lane_set(inexact, l) || !(lane(den, l) >= kFastCommonMin))
          out[l] = loglike_careful(c_, i + h + l, m, sums_);
  }

  const LoglikeCall &c_;
  long double *sums_;
  const double norm_;          // n log(2.5066282731988805)
  const double second_order_;  // 3 (n^2 + 1) 2^-104, see finish
  const double quick_;
  double *Y_, *D_, *mean_, *beta_, *logr_;
  bool have_ = false, any_careful_ = false;
  // Per lane of the block: its variance (whose tabulation is current), shift and sum of
  // squares over s, 1 / s and n log s, the sum of d^2 of the grouping at hand, whether it is
  // careful.
  double s_[kW] = {}, shift_[kW] = {}, y2s_[kW] = {}, inv_s_[kW] = {}, nlogs_[kW] = {},
         dd_[kW] = {};
  bool careful_[kW] = {};
};


// The run layout (loglike_kernel.h): one lane a row, the row shifted by its mean c, its part
// sums formed in registers run by run, and the values that depend on the row's variance and
// the grouping's class alone (w, 1/w, w/(1 + B w), the log-determinant) formed once per block
// and class.
// Rounding: with A, B >= 0 every eigenvalue of the covariance is at least s, so the rounding of
// the shifted values (|dy| <= 2^-53 |y|) moves Q by at most u (Q + Y2/s) + u^2 Y2/s, u = 2^-53;
// and each of Y2/s, sum e S^2, z mu and the cross term of the common part is bounded by Y2/s
// (Cauchy-Schwarz over the parts, e k <= 1/s, c3 <= 1/s), its computed value off by at most
// gamma_D of that, D the longest chain of roundings it passes through. The split bounds the sum
// of those chains by D_m = n + 4 (k_max + P + R) + 52 (R runs, P parts) and stores
// b_m = 1.01 D_m u; a lane whose b_m Y2/s + 12 u Q passes 2e-13 (1 + |result|) is redone by the
// careful evaluation, as is one whose variance or values leave the kernels' bounds.
template <class V>
class RunBlocks {
 public:
  RunBlocks(const LoglikeRunCall &c, double *work, long double *sums)
      : c_(c), sums_(sums), norm_(static_cast<double>(c.n) * c.log_norm),
        inv_n_(1.0 / static_cast<double>(c.n)), by_product_(c.sizes > c.classes) {
    const index_t W = kW;
    Y_ = work;
    c3_ = Y_ + c.n * W + kSkew;
    e_ = c3_ + c.sizes * W + kSkew;
    mant_ = e_ + c.sizes * W;
    exp_ = mant_ + c.sizes * W;
    ld_ = exp_ + c.sizes * W + kSkew;
    iw_ = ld_ + c.classes * W;
    wd_ = iw_ + c.classes * W;
  }

  index_t run(index_t i, bool to_end = false) {
    for (; i + kW <= c_.N; i += kW) block(i);
    if (to_end && i < c_.N && c_.N >= kW) {
      block(c_.N - kW);
      i = c_.N;
    }
    return i;
  }

 private:
  typedef Ops<V> O;
  typedef typename FlagOf<V>::type Flag;
  static constexpr index_t kW = Ops<V>::kWidth;

  // The class values of grouping g on the block's lanes: log-determinant, 1/w, w/(1 + B w).
  // The groups' share of the log-determinant, sum log(1 + k A/s), is the sum of the sizes'
  // logarithms, or where the call has more sizes than classes (one logarithm per size and row
  // would cost more than the classes' own), the logarithm of their product with 1 + B w: the
  // factors' mantissas (in [1, 2)) multiplied, at most 2^64 for up to 64 groups (times
  // 1 + B w, at most 2^807 within the kernels' bounds), their exponents added apart. Its
  // rounding (at most 2 log2(parts) + 1 per run) moves the log-determinant by about 100 u at
  // most.
  void class_values(const LoglikeRunGrouping &g, V *ld, V *iw, V *wd) const {
    const V one = O::set(1.0);
    const LoglikeRun *r = c_.run + g.run0;
    if (!by_product_) {
      V w = O::set(0.0), lg = O::set(0.0);
      for (index_t q = 0; q < g.runs; ++q) {
        const index_t t = r[q].size;
        w = w + O::set(static_cast<double>(r[q].k) * static_cast<double>(r[q].parts)) *
                    O::load(c3_ + t * kW);
        lg = lg + O::set(static_cast<double>(r[q].parts)) * O::load(mant_ + t * kW);
      }
      w = w + O::set(static_cast<double>(g.ungrouped)) * O::load(inv_s_);
      // (Two divisions: w (1 + B w) may pass the largest double.)
      const V den = one + O::set(c_.B) * w;
      *ld = (O::load(nlogs_) + lg) + vlog(den);
      *iw = one / w;
      *wd = w / den;
      return;
    }
    V w = O::set(0.0), prod = one, ex = O::set(0.0);
    for (index_t q = 0; q < g.runs; ++q) {
      const index_t t = r[q].size;
      const std::uint32_t parts = static_cast<std::uint32_t>(r[q].parts);
      w = w + O::set(static_cast<double>(r[q].k) * static_cast<double>(parts)) *
                  O::load(c3_ + t * kW);
      ex = ex + O::set(static_cast<double>(parts)) * O::load(exp_ + t * kW);
      // The mantissa to the power `parts` (at least 1), by squaring.
      V b = O::load(mant_ + t * kW), pw = b;
      bool have = false;
      for (std::uint32_t p = parts;;) {
        if (p & 1) {
          pw = have ? pw * b : b;
          have = true;
        }
        p >>= 1;
        if (p == 0) break;
        b = b * b;
      }
      prod = prod * pw;
    }
    w = w + O::set(static_cast<double>(g.ungrouped)) * O::load(inv_s_);
    // (Two divisions: w (1 + B w) may pass the largest double.)
    const V den = one + O::set(c_.B) * w;
    *ld = O::load(nlogs_) + vlog_scaled(prod * den, ex);
    *iw = one / w;
    *wd = w / den;
  }

  void tabulate() {
    const index_t W = kW;
    const V s = O::load(s_), inv_s = O::set(1.0) / s, ratio = O::set(c_.A) * inv_s;
    O::store(inv_s_, inv_s);
    O::store(nlogs_, O::set(static_cast<double>(c_.n)) * vlog(s));
    for (index_t t = 0; t < c_.sizes; ++t) {
      const V rel = O::set(1.0) + O::set(static_cast<double>(c_.size_k[t])) * ratio;
      const V c3 = inv_s / rel;
      O::store(c3_ + t * W, c3);
      O::store(e_ + t * W, ratio * c3);
      if (by_product_) {
        V mt, et;
        vsplit(rel, &mt, &et);
        O::store(mant_ + t * W, mt);
        O::store(exp_ + t * W, et);
      } else {
        O::store(mant_ + t * W, vlog(rel));  // log(1 + k A/s)
      }
    }
    for (index_t q = 0; q < c_.classes; ++q) {
      V ld, iw, wd;
      class_values(c_.grouping[c_.class_grouping[q]], &ld, &iw, &wd);
      O::store(ld_ + q * W, ld);
      O::store(iw_ + q * W, iw);
      O::store(wd_ + q * W, wd);
    }
  }

  // The sum of the shifted values of k listed columns (K = k where K > 0, fixed at compile
  // time; K = 0 for any k >= 2): in two halves from k = 4 on, the same order either way.
  template <int K>
  static inline __attribute__((always_inline)) V part_sum(const double *Y, const std::int32_t *col,
                                                         index_t k) {
    const index_t W = kW;
    if (K == 1) return O::load(Y + col[0] * W);
    if (K == 2) return O::load(Y + col[0] * W) + O::load(Y + col[1] * W);
    if (K == 3)
      return (O::load(Y + col[0] * W) + O::load(Y + col[1] * W)) + O::load(Y + col[2] * W);
    if (K > 0) k = K;
    V a = O::load(Y + col[0] * W), b = O::load(Y + col[1] * W);
    index_t j = 2;
    for (; j + 2 <= k; j += 2) {
      a = a + O::load(Y + col[j] * W);
      b = b + O::load(Y + col[j + 1] * W);
    }
    if (j < k) a = a + O::load(Y + col[j] * W);
    return a + b;
  }

  // A run of `parts` parts of k columns from `col`: the sums of S^2 and of S.
  template <int K>
  static inline __attribute__((always_inline)) void run_sums(const double *Y,
                                                            const std::int32_t *col, index_t k,
                                                            index_t parts, V *T1, V *U) {
    V t1 = *T1, u = *U;
    for (index_t p = 0; p < parts; ++p, col += (K > 0 ? K : k)) {
      const V S = part_sum<K>(Y, col, k);
      t1 = t1 + S * S;
      u = u + S;
    }
    *T1 = t1;
    *U = u;
  }

  static inline V any_part_sum(const double *Y, const std::int32_t *col, index_t k) {
    switch (k) {
      case 1: return part_sum<1>(Y, col, k);
      case 2: return part_sum<2>(Y, col, k);
      case 3: return part_sum<3>(Y, col, k);
      default: return part_sum<0>(Y, col, k);
    }
  }

  void block(index_t i) {
    const index_t W = kW, n = c_.n, N = c_.N;
    double *const Y = Y_;
    const V s = O::load(c_.rowvar + i);
    if (!have_ || !same_bits(s, O::load(s_))) {
      O::store(s_, s);
      tabulate();
    }
    have_ = true;
    Flag large{};
    // The row's sum and sum of squares in four interleaved sums (four chains of adds to
    // overlap in a single register of rows).
    const double *const x = c_.data + i;
    V a0 = O::set(0.0), a1 = a0, a2 = a0, a3 = a0;
    index_t k = 0;
    for (; k + 4 <= n; k += 4) {
      const V x0 = O::load(x + k * N), x1 = O::load(x + (k + 1) * N),
              x2 = O::load(x + (k + 2) * N), x3 = O::load(x + (k + 3) * N);
      note_large(&large, x0);
      note_large(&large, x1);
      note_large(&large, x2);
      note_large(&large, x3);
      a0 = a0 + x0;
      a1 = a1 + x1;
      a2 = a2 + x2;
      a3 = a3 + x3;
    }
    for (; k < n; ++k) {
      const V x0 = O::load(x + k * N);
      note_large(&large, x0);
      a0 = a0 + x0;
    }
    const V shift = ((a0 + a1) + (a2 + a3)) * O::set(inv_n_);
    a0 = a1 = a2 = a3 = O::set(0.0);
    const auto shifted = [&](index_t c) {
      const V y = O::load(x + c * N) - shift;
      O::store(Y + c * W, y);
      return y * y;
    };
    for (k = 0; k + 4 <= n; k += 4) {
      a0 = a0 + shifted(k);
      a1 = a1 + shifted(k + 1);
      a2 = a2 + shifted(k + 2);
      a3 = a3 + shifted(k + 3);
    }
    for (; k < n; ++k) a0 = a0 + shifted(k);
    const V y2 = (a0 + a1) + (a2 + a3);
    const V y2s = y2 * O::load(inv_s_);
    bool any_careful = false;
    bool careful[kW];
    for (index_t l = 0; l < W; ++l) {
      const double sl = lane(s, l);
      careful[l] = !(sl >= kFastVarMin && sl <= kFastVarMax) || lane_set(large, l);
      any_careful |= careful[l];
    }
    const V zero = O::set(0.0), half = O::set(-0.5), norm = O::set(norm_);
    const V inv_s = O::load(inv_s_);
    for (index_t m = 0; m < c_.M; ++m) {
      const LoglikeRunGrouping &g = c_.grouping[m];
      const std::int32_t *col = c_.cols + m * n;
      const LoglikeRun *r = c_.run + g.run0;
      V tw = zero, z = zero;
      for (index_t q = 0; q < g.runs; ++q) {
        const index_t k = r[q].k, parts = r[q].parts, t = r[q].size;
        V T1 = zero, U = zero;
        switch (k) {
          case 1: run_sums<1>(Y, col, k, parts, &T1, &U); break;
          case 2: run_sums<2>(Y, col, k, parts, &T1, &U); break;
          case 3: run_sums<3>(Y, col, k, parts, &T1, &U); break;
          case 4: run_sums<4>(Y, col, k, parts, &T1, &U); break;
          case 5: run_sums<5>(Y, col, k, parts, &T1, &U); break;
          case 6: run_sums<6>(Y, col, k, parts, &T1, &U); break;
          case 7: run_sums<7>(Y, col, k, parts, &T1, &U); break;
          case 8: run_sums<8>(Y, col, k, parts, &T1, &U); break;
          default: run_sums<0>(Y, col, k, parts, &T1, &U); break;
        }
        col += k * parts;
        tw = tw + O::load(e_ + t * W) * T1;
        z = z + O::load(c3_ + t * W) * U;
      }
      if (g.ungrouped > 0) z = z + inv_s * any_part_sum(Y, col, g.ungrouped);
      V ld, iw, wd;
      if (g.cls >= 0) {
        ld = O::load(ld_ + g.cls * W);
        iw = O::load(iw_ + g.cls * W);
        wd = O::load(wd_ + g.cls * W);
      } else {
        class_values(g, &ld, &iw, &wd);
      }
      const V mu = z * iw, mc = mu + shift;
      const V Q = ((y2s - tw) - z * mu) + wd * (mc * mc);
      const V res = half * (Q + ld) - norm;
      double *out = c_.dens + i + m * N;
      O::store(out, res);
      const V lhs = O::set(g.bound) * y2s + O::set(12 * 0x1p-53) * Q;
      const Flag inexact = greater(lhs, O::set(2e-13) * (O::set(1.0) + vabs(res)));
      if (any_careful || any_set(inexact))
        for (index_t l = 0; l < W; ++l)
          if (careful[l] || lane_set(inexact, l))
            out[l] = loglike_careful_runs(c_, i + l, m, sums_);
    }
  }

  const LoglikeRunCall &c_;
  long double *sums_;
  const double norm_, inv_n_;
  // Per size: c3, e, then the mantissa and exponent of 1 + k A/s (by_product_) or its
  // logarithm (in mant_).
  double *Y_, *c3_, *e_, *mant_, *exp_, *ld_, *iw_, *wd_;
  const bool by_product_;
  bool have_ = false;
  double s_[kW] = {}, inv_s_[kW] = {}, nlogs_[kW] = {};
};

}  // namespace

// N > 0, M > 0, 0 < n <= kRunsMaxColumns; `work` holds loglike_runs_work_doubles(n, sizes,
// classes, loglike_block_rows(kLanes)) doubles.
void loglike_runs_kernel(const LoglikeRunCall &c, double *work, long double *sums) {
  KORVAL_ASSERT(c.N > 0 && c.M > 0 && c.n > 0 && c.n <= kRunsMaxColumns && work != nullptr);
  // Four registers of rows a block where there are 32 registers, two where there are 16.
#if KORVAL_LANES >= 8
  index_t i = RunBlocks<Pack<4>>(c, work, sums).run(0);
#else
  index_t i = 0;
#endif
  i = RunBlocks<Pack<2>>(c, work, sums).run(i);
  i = RunBlocks<Vec>(c, work, sums).run(i, true);
  RunBlocks<double>(c, work, sums).run(i);
}

// N > 0, M > 0, n > 0; `work` holds loglike_work_doubles(n, types, loglike_block_rows(kLanes))
// doubles.
void loglike_kernel(const LoglikeCall &c, double *work, long double *sums) {
  KORVAL_ASSERT(c.N > 0 && c.M > 0 && c.n > 0 && work != nullptr && sums != nullptr);
  // Four registers of rows a block while the block's working arrays stay small (n <= 64),
  // two beyond. (On AVX-512, 32 rows a block up to n = 64 ran faster than 16 at n = 16 and 64.)
  index_t i = c.n <= 64 ? Blocks<Pack<4>>(c, work, sums).run(0) : 0;
  i = Blocks<Pack<2>>(c, work, sums).run(i);
  // The last rows in one register, overlapping the rows before (one row at a time, each as
  // slow as a register of them, only where N < kLanes).
  i = Blocks<Vec>(c, work, sums).run(i, true);
  Blocks<double>(c, work, sums).run(i);
}

}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LOGLIKE_LOGLIKE_INL_H_

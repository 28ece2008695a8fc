// The natural logarithm, lane by lane, for one target (after simd-inl.h).
//
// Method: x = 2^e * m with m in [1, 2) read from the bits, and m halved (e raised by one)
// when m > sqrt(2), so that m lies in [sqrt(1/2), sqrt(2)); f = m - 1, t = f / (2 + f),
// z = t^2, and
//   log(x) = e*ln2_hi - ((f^2/2 - (t*(f^2/2 + R(z)) + e*ln2_lo)) - f),
// with R(z) the degree-7 minimax polynomial in z of the classic fdlibm logarithm (evaluated
// as two interleaved halves in z^2) and ln2 = ln2_hi + ln2_lo split so that e*ln2_hi is exact.
// Every lane performs exactly the operations of the scalar form, with no branch on the value
// (the halving is a select), so a row's result does not depend on where it falls in a call.
// Special cases: none are handled. The argument must be positive, normal and finite; for 0,
// subnormals, negative numbers, infinities and NaN the result is a finite number without
// meaning. (loglike calls it only on variances in [2^-400, 2^400], on ratios of such
// variances, and on 1 + B*w >= 0.5.)
// Accuracy: below one ulp of the exact logarithm over the positive normal doubles (0.78 ulp
// at most where measured, next to sqrt(2)), and +0 exactly at x = 1; tests/common/test_vlog.cpp
// measures it against __float128 on every target and in every form.
// Cost: per lane one division and about 30 other operations (multiplies, adds, bit masks), no
// table.
#ifndef KORVAL_COMMON_VLOG_INL_H_
#define KORVAL_COMMON_VLOG_INL_H_

#include <cstdint>

#include "common/target.h"

#include "common/simd-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

// log(x) + d*ln2 for integer-valued d (|e + d| below 2^20, where e*ln2_hi stays exact),
// with vlog's accuracy relative to the whole; for a caller that carries a product's exponents
// apart from it. vlog is its d = 0 (e + 0 is e exactly: the same bits).
inline double vlog_scaled(double x, double d) {
  std::uint64_t b;
  __builtin_memcpy(&b, &x, sizeof b);
  const std::uint64_t mb = (b & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
  const std::uint64_t eb = (b >> 52) | 0x4330000000000000ull;
  double m, e;
  __builtin_memcpy(&m, &mb, sizeof m);
  __builtin_memcpy(&e, &eb, sizeof e);
  e = e - 4503599627371519.0;  // 2^52 + 1023
  if (m > 1.4142135623730951) {
    m = m * 0.5;
    e = e + 1.0;
  }
  e = e + d;
  const double f = m - 1.0;
  const double t = f / (2.0 + f);
  const double z = t * t, w = z * z;
  const double t1 =
      w * (3.999999999940941908e-01 + w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
  const double t2 =
      z * (6.666666666666735130e-01 +
           w * (2.857142874366239149e-01 + w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
  const double R = t2 + t1;
  const double hfsq = 0.5 * f * f;
  return e * 6.93147180369123816490e-01 - ((hfsq - (t * (hfsq + R) + e * 1.90821492927058770002e-10)) - f);
}
inline Vec vlog_scaled(Vec x, Vec d) {
  typedef Ops<Vec> O;
  const Bits b = (Bits)x;
  Bits mant_mask, one_bits, magic_bits;
  for (int l = 0; l < kLanes; ++l) {
    mant_mask[l] = 0x000FFFFFFFFFFFFFull;
    one_bits[l] = 0x3FF0000000000000ull;
    magic_bits[l] = 0x4330000000000000ull;
  }
  Vec m = (Vec)((b & mant_mask) | one_bits);
  Vec e = (Vec)((b >> 52) | magic_bits) - O::set(4503599627371519.0);  // 2^52 + 1023
  const Bits big = (Bits)(m > O::set(1.4142135623730951));
  m = (Vec)(((Bits)(m * O::set(0.5)) & big) | ((Bits)m & ~big));
  e = (e + (Vec)((Bits)O::set(1.0) & big)) + d;
  const Vec f = m - O::set(1.0);
  const Vec t = f / (O::set(2.0) + f);
  const Vec z = t * t, w = z * z;
  const Vec t1 = w * (O::set(3.999999999940941908e-01) +
                      w * (O::set(2.222219843214978396e-01) + w * O::set(1.531383769920937332e-01)));
  const Vec t2 =
      z * (O::set(6.666666666666735130e-01) +
           w * (O::set(2.857142874366239149e-01) +
                w * (O::set(1.818357216161805012e-01) + w * O::set(1.479819860511658591e-01))));
  const Vec R = t2 + t1;
  const Vec hfsq = O::set(0.5) * f * f;
  return e * O::set(6.93147180369123816490e-01) -
         ((hfsq - (t * (hfsq + R) + e * O::set(1.90821492927058770002e-10))) - f);
}
template <int NV>
inline Pack<NV> vlog_scaled(const Pack<NV> &x, const Pack<NV> &d) {
  Pack<NV> r;
  for (int u = 0; u < NV; ++u) r.v[u] = vlog_scaled(x.v[u], d.v[u]);
  return r;
}

inline double vlog(double x) { return vlog_scaled(x, 0.0); }
inline Vec vlog(Vec x) { return vlog_scaled(x, Ops<Vec>::set(0.0)); }
template <int NV>
inline Pack<NV> vlog(const Pack<NV> &a) {
  Pack<NV> r;
  for (int u = 0; u < NV; ++u) r.v[u] = vlog(a.v[u]);
  return r;
}

// x = m 2^e with m in [1, 2) and e an integer (as a double), read from the bits: exact, for a
// positive normal finite x.
inline void vsplit(double x, double *m, double *e) {
  std::uint64_t b;
  __builtin_memcpy(&b, &x, sizeof b);
  const std::uint64_t mb = (b & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
  const std::uint64_t eb = (b >> 52) | 0x4330000000000000ull;
  double ee;
  __builtin_memcpy(m, &mb, sizeof *m);
  __builtin_memcpy(&ee, &eb, sizeof ee);
  *e = ee - 4503599627371519.0;  // 2^52 + 1023
}
inline void vsplit(Vec x, Vec *m, Vec *e) {
  typedef Ops<Vec> O;
  const Bits b = (Bits)x;
  Bits mant_mask, one_bits, magic_bits;
  for (int l = 0; l < kLanes; ++l) {
    mant_mask[l] = 0x000FFFFFFFFFFFFFull;
    one_bits[l] = 0x3FF0000000000000ull;
    magic_bits[l] = 0x4330000000000000ull;
  }
  *m = (Vec)((b & mant_mask) | one_bits);
  *e = (Vec)((b >> 52) | magic_bits) - O::set(4503599627371519.0);  // 2^52 + 1023
}
template <int NV>
inline void vsplit(const Pack<NV> &x, Pack<NV> *m, Pack<NV> *e) {
  for (int u = 0; u < NV; ++u) vsplit(x.v[u], &m->v[u], &e->v[u]);
}

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_COMMON_VLOG_INL_H_

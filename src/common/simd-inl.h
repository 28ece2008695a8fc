// The vector operations the kernels are written over, for one target.
//
// Method: written once over KORVAL_NS and KORVAL_LANES (common/target.h), so that one kernel
// source builds for every target. The types are double (one lane, for the tails), Vec (one
// register of kLanes doubles) and Pack<NV> (NV registers side by side, as one wider vector:
// more independent work per column and per index read). Lane-wise IEEE add, subtract, multiply and divide are the
// operators of each type, and every operation below is lane by lane, so a kernel written
// against Ops<V> and these functions runs unchanged on V = double, Vec and Pack<NV>, and the
// tail of a vector loop and its body perform the same operations on each row.
//   Ops<V>       load, store (unaligned), set (broadcast); kWidth lanes
//   FlagOf<V>    a per-lane flag: bool, Bits (all ones or zero per lane), PackFlag<NV>
//   lane, lane_set           one lane of a value, of a flag
//   vabs, greater, beyond    |x|; a > b (false for NaN); !(|x| <= bound) (true for NaN)
//   select, any_set          a where the flag is set, else b; whether any lane is set
//   with_lane                a value with lane l replaced, in registers (compare and blend)
//   same_bits                bitwise equality of whole values (NaNs by pattern, -0 != +0)
// Special cases: none of these operations rounds; vabs clears the sign bit of NaN as well.
// Cost: one instruction per register for each operation, but any_set (a move-mask and a
// test) and lane (a register spill where the compiler finds no shuffle).
#ifndef KORVAL_COMMON_SIMD_INL_H_
#define KORVAL_COMMON_SIMD_INL_H_

#include <cstdint>

#include "common/offsets.h"
#include "common/target.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {

constexpr int kLanes = KORVAL_LANES;
typedef double Vec __attribute__((vector_size(KORVAL_LANES * sizeof(double))));
typedef long long Mask __attribute__((vector_size(KORVAL_LANES * sizeof(double))));

template <class V>
struct Ops;

// The fence after streaming stores (Ops<Vec>::stream), before the stores' memory is read.
inline void stream_fence() { __builtin_ia32_sfence(); }

template <>
struct Ops<double> {
  static constexpr int kWidth = 1;
  static inline double load(const double *p) { return *p; }
  static inline void store(double *p, double v) { *p = v; }
  static inline double set(double x) { return x; }
};

template <>
struct Ops<Vec> {
  static constexpr int kWidth = kLanes;
  static inline Vec load(const double *p) {
    Vec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
  static inline void store(double *p, Vec v) { __builtin_memcpy(p, &v, sizeof v); }
  // A streaming store (the line is written without being read first) at p, a multiple of the
  // register's size; the writer fences before its stores are read.
  static inline void stream(double *p, Vec v) {
#if defined(__clang__)
    __builtin_nontemporal_store(v, reinterpret_cast<Vec *>(p));
#elif KORVAL_LANES == 8
    __builtin_ia32_movntpd512(p, v);
#elif KORVAL_LANES == 4
    __builtin_ia32_movntpd256(p, v);
#else
    __builtin_ia32_movntpd(p, v);
#endif
  }
  // One broadcast instruction (a lane-by-lane fill can compile to moves some tools do not
  // decode).
  static inline Vec set(double x) {
#if KORVAL_LANES == 8
    return Vec{x, x, x, x, x, x, x, x};
#elif KORVAL_LANES == 4
    return Vec{x, x, x, x};
#elif KORVAL_LANES == 2
    return Vec{x, x};
#else
#error "KORVAL_LANES must be 2, 4 or 8"
#endif
  }
};

namespace {

typedef unsigned long long Bits __attribute__((vector_size(KORVAL_LANES * sizeof(double))));

template <class V>
struct FlagOf {
  typedef Bits type;
};
template <>
struct FlagOf<double> {
  typedef bool type;
};

inline double lane(double v, index_t) { return v; }
inline double lane(const Vec &v, index_t l) { return v[l]; }

inline double vabs(double x) { return std::fabs(x); }
inline Vec vabs(Vec x) {
  Bits magnitude;
  for (int l = 0; l < kLanes; ++l) magnitude[l] = 0x7FFFFFFFFFFFFFFFull;
  return (Vec)((Bits)x & magnitude);
}
// Lanes where a > b (false for NaN).
inline bool greater(double a, double b) { return a > b; }
inline Bits greater(Vec a, Vec b) { return (Bits)(a > b); }
// Lanes whose value is NaN or beyond `bound` in magnitude.
inline bool beyond(double x, double bound) { return !(std::fabs(x) <= bound); }
inline Bits beyond(Vec x, double bound) { return ~(Bits)(vabs(x) <= Ops<Vec>::set(bound)); }
inline bool any_set(bool flag) { return flag; }
// (A set lane is all ones: its sign bit tells.)
inline bool any_set(const Bits &flag) {
#if KORVAL_LANES == 8
  return __builtin_ia32_cvtq2mask512((long long __attribute__((vector_size(64))))flag) != 0;
#elif KORVAL_LANES == 4
  return __builtin_ia32_movmskpd256((Vec)flag) != 0;
#else
  return __builtin_ia32_movmskpd((Vec)flag) != 0;
#endif
}
inline bool lane_set(bool flag, index_t) { return flag; }
inline bool lane_set(const Bits &flag, index_t l) { return flag[l] != 0; }
// a where the flag is set, else b, lane by lane.
inline double select(bool flag, double a, double b) { return flag ? a : b; }
inline Vec select(const Bits &flag, Vec a, Vec b) {
  return (Vec)(((Bits)a & flag) | ((Bits)b & ~flag));
}

// v with lane l replaced by x, lane by lane in registers: a compare of the lanes' places with
// l and a blend, where an element store into v would go through memory and stall the reload
// of the whole register on store forwarding. For l outside 0..kLanes-1, v itself.
inline double with_lane(double v, index_t l, double x) { return l == 0 ? x : v; }
inline Vec with_lane(Vec v, index_t l, double x) {
  Vec place;
  for (int j = 0; j < kLanes; ++j) place[j] = j;
  return select((Bits)(place == Ops<Vec>::set(static_cast<double>(l))), Ops<Vec>::set(x), v);
}

inline bool same_bits(const double &a, const double &b) {
  return __builtin_memcmp(&a, &b, sizeof a) == 0;
}
inline bool same_bits(const Vec &a, const Vec &b) { return __builtin_memcmp(&a, &b, sizeof a) == 0; }

template <int NV>
struct Pack {
  Vec v[NV];
};
template <int NV>
inline Pack<NV> operator+(const Pack<NV> &a, const Pack<NV> &b) {
  Pack<NV> r;
  for (int u = 0; u < NV; ++u) r.v[u] = a.v[u] + b.v[u];
  return r;
}
template <int NV>
inline Pack<NV> operator-(const Pack<NV> &a, const Pack<NV> &b) {
  Pack<NV> r;
  for (int u = 0; u < NV; ++u) r.v[u] = a.v[u] - b.v[u];
  return r;
}
template <int NV>
inline Pack<NV> operator*(const Pack<NV> &a, const Pack<NV> &b) {
  Pack<NV> r;
  for (int u = 0; u < NV; ++u) r.v[u] = a.v[u] * b.v[u];
  return r;
}
template <int NV>
inline Pack<NV> operator/(const Pack<NV> &a, const Pack<NV> &b) {
  Pack<NV> r;
  for (int u = 0; u < NV; ++u) r.v[u] = a.v[u] / b.v[u];
  return r;
}
template <int NV>
inline double lane(const Pack<NV> &a, index_t l) {
  return a.v[l / kLanes][l % kLanes];
}
template <int NV>
inline bool same_bits(const Pack<NV> &a, const Pack<NV> &b) {
  return __builtin_memcmp(&a, &b, sizeof a) == 0;
}
template <int NV>
struct PackFlag {
  Bits b[NV];
};
template <int NV>
inline PackFlag<NV> &operator|=(PackFlag<NV> &flag, const PackFlag<NV> &more) {
  for (int u = 0; u < NV; ++u) flag.b[u] |= more.b[u];
  return flag;
}
template <int NV>
inline bool lane_set(const PackFlag<NV> &flag, index_t l) {
  return flag.b[l / kLanes][l % kLanes] != 0;
}
template <int NV>
inline Pack<NV> vabs(const Pack<NV> &a) {
  Pack<NV> r;
  for (int u = 0; u < NV; ++u) r.v[u] = vabs(a.v[u]);
  return r;
}
template <int NV>
inline PackFlag<NV> greater(const Pack<NV> &a, const Pack<NV> &b) {
  PackFlag<NV> f;
  for (int u = 0; u < NV; ++u) f.b[u] = greater(a.v[u], b.v[u]);
  return f;
}
template <int NV>
inline PackFlag<NV> beyond(const Pack<NV> &x, double bound) {
  PackFlag<NV> f;
  for (int u = 0; u < NV; ++u) f.b[u] = beyond(x.v[u], bound);
  return f;
}
template <int NV>
inline Pack<NV> select(const PackFlag<NV> &flag, const Pack<NV> &a, const Pack<NV> &b) {
  Pack<NV> r;
  for (int u = 0; u < NV; ++u) r.v[u] = select(flag.b[u], a.v[u], b.v[u]);
  return r;
}
template <int NV>
inline bool any_set(const PackFlag<NV> &flag) {
  Bits any = flag.b[0];
  for (int u = 1; u < NV; ++u) any |= flag.b[u];
  return any_set(any);
}
template <int NV>
struct FlagOf<Pack<NV>> {
  typedef PackFlag<NV> type;
};

}  // namespace

template <int NV>
struct Ops<Pack<NV>> {
  static constexpr int kWidth = kLanes * NV;
  static inline Pack<NV> load(const double *p) {
    Pack<NV> r;
    for (int u = 0; u < NV; ++u) r.v[u] = Ops<Vec>::load(p + u * kLanes);
    return r;
  }
  static inline void store(double *p, const Pack<NV> &a) {
    for (int u = 0; u < NV; ++u) Ops<Vec>::store(p + u * kLanes, a.v[u]);
  }
  static inline Pack<NV> set(double x) {
    Pack<NV> r;
    for (int u = 0; u < NV; ++u) r.v[u] = Ops<Vec>::set(x);
    return r;
  }
};

}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_COMMON_SIMD_INL_H_

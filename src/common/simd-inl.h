// The few vector operations the kernels are written over, for one target.
//
// Included once per target translation unit, after KORVAL_NS (the target's namespace) and
// KORVAL_LANES (doubles per register) are defined and inside the target's bracket, so that one
// kernel source builds for every target. Lane-wise IEEE add, subtract, multiply and divide are
// the operators of the vector type; a kernel written against Ops<V> runs unchanged on V = double
// for the tails, so the tail of a vector loop and its body perform the same operations.
// (No include guard: each target includes it once.)

namespace korval {
namespace KORVAL_NS {

constexpr int kLanes = KORVAL_LANES;
typedef double Vec __attribute__((vector_size(KORVAL_LANES * sizeof(double))));
typedef long long Mask __attribute__((vector_size(KORVAL_LANES * sizeof(double))));

template <class V>
struct Ops;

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
  // One broadcast instruction (a lane-by-lane fill can compile to moves some tools do not
  // decode).
  static inline Vec set(double x) {
#if KORVAL_LANES == 4
    return Vec{x, x, x, x};
#elif KORVAL_LANES == 2
    return Vec{x, x};
#else
#error "KORVAL_LANES must be 2 or 4"
#endif
  }
};

}  // namespace KORVAL_NS
}  // namespace korval

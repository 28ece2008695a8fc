// vlog_all for one target: the vector logarithm (or vlog_scaled) over an array in each form
// the kernels use.
// Included once by each per-target source (vlog_<target>.cpp), which defines KORVAL_TARGET
// and KORVAL_NS (common/target.h).
#ifndef KORVAL_TESTS_COMMON_VLOG_ALL_INL_H_
#define KORVAL_TESTS_COMMON_VLOG_ALL_INL_H_

#include <cstddef>

#include "common/target.h"
#include "vlog_targets.h"

#include "common/simd-inl.h"
#include "common/vlog-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {

template <class V>
void run(const double *x, const double *d, std::size_t count, double *out) {
  for (std::size_t e = 0; e < count; e += Ops<V>::kWidth)
    Ops<V>::store(out + e, d == nullptr ? vlog(Ops<V>::load(x + e))
                                        : vlog_scaled(Ops<V>::load(x + e), Ops<V>::load(d + e)));
}

void vlog_all(vlog_test::Form f, const double *x, const double *d, std::size_t count,
              double *out) {
  switch (f) {
    case vlog_test::Form::kScalar:
      run<double>(x, d, count, out);
      break;
    case vlog_test::Form::kVec:
      run<Vec>(x, d, count, out);
      break;
    case vlog_test::Form::kPack2:
      run<Pack<2>>(x, d, count, out);
      break;
  }
}

}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_TESTS_COMMON_VLOG_ALL_INL_H_

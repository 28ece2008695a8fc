// The vector logarithm for the AVX-512 target (eight lanes), compiled as the kernels compile it.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/cpu.h"
#include "common/offsets.h"
#include "vlog_targets.h"

KORVAL_BEGIN_AVX512
#define KORVAL_NS vlog_avx512
#define KORVAL_LANES 8
#include "common/simd-inl.h"
#include "common/vlog-inl.h"

namespace korval {
namespace vlog_avx512 {

template <class V>
void run(const double *x, std::size_t count, double *out) {
  for (std::size_t e = 0; e < count; e += Ops<V>::kWidth)
    Ops<V>::store(out + e, vlog(Ops<V>::load(x + e)));
}

void vlog_all(vlog_test::Form f, const double *x, std::size_t count, double *out) {
  switch (f) {
    case vlog_test::Form::kScalar:
      run<double>(x, count, out);
      break;
    case vlog_test::Form::kVec:
      run<Vec>(x, count, out);
      break;
    case vlog_test::Form::kPack2:
      run<Pack<2>>(x, count, out);
      break;
  }
}

}  // namespace vlog_avx512
}  // namespace korval
KORVAL_END_TARGET

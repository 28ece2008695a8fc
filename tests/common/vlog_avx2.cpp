// The vector logarithm for the AVX2 target (four lanes), compiled as the kernels compile it.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/cpu.h"
#include "common/offsets.h"
#include "vlog_targets.h"

KORVAL_BEGIN_AVX2
#define KORVAL_NS vlog_avx2
#define KORVAL_LANES 4
#include "common/simd-inl.h"
#include "common/vlog-inl.h"

#include "vlog_all-inl.h"
KORVAL_END_TARGET

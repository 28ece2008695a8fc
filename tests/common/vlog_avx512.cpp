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

#include "vlog_all-inl.h"
KORVAL_END_TARGET

// The vector logarithm for the baseline target (SSE2, two lanes), compiled as the kernels
// compile it.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/cpu.h"
#include "common/offsets.h"
#include "vlog_targets.h"

#define KORVAL_NS vlog_baseline
#define KORVAL_LANES 2
#include "common/simd-inl.h"
#include "common/vlog-inl.h"

#include "vlog_all-inl.h"

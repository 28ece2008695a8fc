// loglike for the AVX-512 target (eight lanes).
//
// Method: the kernel source (loglike-inl.h) compiled once for this target, over the
// vector operations of common/simd-inl.h with 8 lanes, every function between the brackets of
// common/cpu.h built for AVX-512 F, VL, DQ and BW without FMA. Special cases and cost: the
// kernel's.
#include <algorithm>
#include <cmath>

#include "common/cpu.h"
#include "common/exactness.h"
#include "common/offsets.h"
#include "loglike/loglike_kernel.h"

KORVAL_BEGIN_AVX512
#define KORVAL_NS avx512
#define KORVAL_LANES 8
#include "common/simd-inl.h"
#include "common/vlog-inl.h"
#include "loglike/loglike-inl.h"
KORVAL_END_TARGET

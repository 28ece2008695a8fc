// loglike for the AVX2 target (four lanes).
//
// Method: the kernel source (loglike-inl.h) compiled once for this target, over the
// vector operations of common/simd-inl.h with 4 lanes, every function between the brackets of
// common/cpu.h built for AVX2 without FMA. Special cases and cost: the kernel's.
#include <algorithm>
#include <cmath>

#include "common/cpu.h"
#include "common/exactness.h"
#include "common/offsets.h"
#include "loglike/loglike_kernel.h"

KORVAL_BEGIN_AVX2
#define KORVAL_NS avx2
#define KORVAL_LANES 4
#include "common/simd-inl.h"
#include "common/vlog-inl.h"
#include "loglike/loglike-inl.h"
KORVAL_END_TARGET

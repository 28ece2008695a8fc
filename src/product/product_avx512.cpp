// product for the AVX-512 target (eight lanes).
//
// Method: the kernel source (product-inl.h) compiled once for this target, over the
// vector operations of common/simd-inl.h with 8 lanes, every function between the brackets of
// common/cpu.h built for AVX-512 F, VL, DQ and BW without FMA. Special cases and cost: the
// kernel's.
#include "common/assertions.h"
#include "common/cpu.h"
#include "common/exactness.h"
#include "common/offsets.h"

KORVAL_BEGIN_AVX512
#define KORVAL_NS avx512
#define KORVAL_LANES 8
#include "common/simd-inl.h"
#include "common/forms-inl.h"
#include "product/product-inl.h"
KORVAL_END_TARGET

// product for the baseline target (SSE2, two lanes).
//
// Method: the kernel source (product-inl.h) compiled once for this target, over the
// vector operations of common/simd-inl.h with 2 lanes. Special cases and cost: the kernel's.
#include "common/assertions.h"
#include "common/cpu.h"
#include "common/exactness.h"
#include "common/offsets.h"

#define KORVAL_NS baseline
#define KORVAL_LANES 2
#include "common/simd-inl.h"
#include "common/forms-inl.h"
#include "product/product-inl.h"

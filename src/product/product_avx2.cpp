// product for the AVX2 target (four lanes).
#include "common/assertions.h"
#include "common/cpu.h"
#include "common/exactness.h"
#include "common/offsets.h"

KORVAL_BEGIN_AVX2
#define KORVAL_NS avx2
#define KORVAL_LANES 4
#include "common/simd-inl.h"
#include "common/forms-inl.h"
#include "product/product-inl.h"
KORVAL_END_TARGET

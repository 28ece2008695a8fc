// product for the baseline target (SSE2, two lanes).
#include "common/assertions.h"
#include "common/cpu.h"
#include "common/exactness.h"
#include "common/offsets.h"

#define KORVAL_NS baseline
#define KORVAL_LANES 2
#include "common/simd-inl.h"
#include "common/forms-inl.h"
#include "product/product-inl.h"

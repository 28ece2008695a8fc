// product for the baseline target (SSE2, two lanes).
#include "common/cpu.h"
#include "common/offsets.h"

#define KORVAL_NS baseline
#define KORVAL_LANES 2
#include "common/simd-inl.h"
#include "quadform/forms-inl.h"
#include "quadform/product-inl.h"

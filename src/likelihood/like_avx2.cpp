// like for the AVX2 target (four lanes).
#include <cmath>
#include <cstdint>

#include "common/cpu.h"
#include "common/offsets.h"
#include "likelihood/like_kernel.h"
#include "likelihood/precision.h"

KORVAL_BEGIN_AVX2
#define KORVAL_NS avx2
#define KORVAL_LANES 4
#include "common/simd-inl.h"
#include "common/forms-inl.h"
#include "likelihood/like-inl.h"
KORVAL_END_TARGET

// like for the baseline target (SSE2, two lanes).
#include <cmath>
#include <cstdint>

#include "common/cpu.h"
#include "common/offsets.h"
#include "likelihood/like_kernel.h"
#include "likelihood/precision.h"

#define KORVAL_NS baseline
#define KORVAL_LANES 2
#include "common/simd-inl.h"
#include "common/forms-inl.h"
#include "likelihood/like-inl.h"

// loglike for the baseline target (SSE2, two lanes).
#include <algorithm>
#include <cmath>

#include "common/cpu.h"
#include "common/exactness.h"
#include "common/offsets.h"
#include "loglike/loglike_kernel.h"

#define KORVAL_NS baseline
#define KORVAL_LANES 2
#include "common/simd-inl.h"
#include "common/vlog-inl.h"
#include "loglike/loglike-inl.h"

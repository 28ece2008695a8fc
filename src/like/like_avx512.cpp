// like for the AVX-512 target (eight lanes).
//
// Method: like's kernel, the rooms of src/like/ (driver-inl.h and one -inl.h per strategy),
// compiled once for this target over the vector operations of common/simd-inl.h with eight
// lanes, every function between the brackets of common/cpu.h built for AVX-512 F, VL, DQ and
// BW without FMA. Where a path is written for rows of a few whole registers (the row classes,
// the fixed-width forms and corrections), it takes rows of up to four registers, 32 columns.
// Special cases and cost: the kernel's.
#include <cmath>
#include <cstdint>

#include "common/assertions.h"
#include "common/constants.h"
#include "common/cpu.h"
#include "common/exactness.h"
#include "common/offsets.h"
#include "like/like_kernel.h"
#include "like/plan.h"
#include "like/precision.h"
#include "like/runs.h"

KORVAL_BEGIN_AVX512
#define KORVAL_NS avx512
#define KORVAL_LANES 8
// (The per-target headers in the order of their dependencies.)
// clang-format off
#include "common/simd-inl.h"
#include "common/forms-inl.h"
// The kernel's rooms, each the code of one strategy (see driver-inl.h for the order in which
// the driver tries them).
#include "like/sums-inl.h"
#include "like/state-inl.h"
#include "like/table_out-inl.h"
#include "like/densities-inl.h"
#include "like/literal-inl.h"
#include "like/dense-inl.h"
#include "like/lanes-inl.h"
#include "like/row_classes-inl.h"
#include "like/row_table-inl.h"
#include "like/class_form-inl.h"
#include "like/whole_group-inl.h"
#include "like/driver-inl.h"
// clang-format on
KORVAL_END_TARGET

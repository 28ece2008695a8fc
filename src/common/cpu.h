// Instruction-set targets and their detection.
//
// Method: each call asks which targets the CPU can run: its cpuid words (as the C library recorded them
// at process start, where it keeps them) and xgetbv for the operating system's support of the
// wide registers. Nothing is cached, so the library has no state and runs nothing at load time.
// Every target computes the same bits: they differ only in how many independent sums one
// instruction advances.
// Special cases: without the C library's record, cpuid itself. Cost: a few loads and one
// xgetbv per call.
#ifndef KORVAL_COMMON_CPU_H_
#define KORVAL_COMMON_CPU_H_

#include "common/exactness.h"

namespace korval {

enum class Target : int {
  kBaseline = 0,  // x86-64 with SSE2: two lanes
  kAvx2 = 1,      // AVX2: four lanes
  kAvx512 = 2,    // AVX-512 F, VL, DQ and BW: eight lanes
};
constexpr int kTargetCount = 3;

// Doubles in one register of the target.
constexpr int target_lanes(Target t) {
  return t == Target::kAvx512 ? 8 : t == Target::kAvx2 ? 4 : 2;
}

const char *target_name(Target t);
bool target_supported(Target t);
// The widest target this CPU runs.
Target best_target();

}  // namespace korval

// Brackets the code of one target in a translation unit: every function defined between
// KORVAL_BEGIN_AVX2 (KORVAL_BEGIN_AVX512) and KORVAL_END_TARGET is compiled for AVX2 (AVX-512 F,
// VL, DQ and BW), without FMA: the results may not depend on contraction. Only functions, never
// build flags, carry the target, so every build of the library gives the same bits.
#if defined(__clang__)
#define KORVAL_BEGIN_AVX2 \
  _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
// (_Pragma takes a single string literal.)
// clang-format off
#define KORVAL_BEGIN_AVX512 \
  _Pragma("clang attribute push(__attribute__((target(\"avx512f,avx512vl,avx512dq,avx512bw\"))), apply_to = function)")
// clang-format on
#define KORVAL_END_TARGET _Pragma("clang attribute pop")
#else
#define KORVAL_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define KORVAL_BEGIN_AVX512 \
  _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512vl,avx512dq,avx512bw\")")
#define KORVAL_END_TARGET _Pragma("GCC pop_options")
#endif

#endif  // KORVAL_COMMON_CPU_H_

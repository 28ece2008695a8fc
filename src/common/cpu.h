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

// The targets, narrowest first: the one list of them.
// A row is X(args, enumerator, name, lanes, instructions):
//   name          the namespace of its kernels, its kernel files' suffix and its test name;
//   lanes         doubles in one register;
//   instructions  what its functions are compiled for, beyond the build's own flags.
// From it come the enum below, the kernel files' settings (common/target.h), the dispatch
// tables (common/dispatch.h) and the tests run per target (tests/testing.h).
// `args` is passed through to X unchanged (parenthesised).
#define KORVAL_TARGET_baseline(X, args) X(args, kBaseline, baseline, 2)
#define KORVAL_TARGET_avx2(X, args) X(args, kAvx2, avx2, 4, "avx2")
#define KORVAL_TARGET_avx512(X, args) \
  X(args, kAvx512, avx512, 8, "avx512f,avx512vl,avx512dq,avx512bw")
#define KORVAL_TARGETS(X, args) \
  KORVAL_TARGET_baseline(X, args) KORVAL_TARGET_avx2(X, args) KORVAL_TARGET_avx512(X, args)

namespace korval {

#define KORVAL_ENUMERATOR_(args, e, ...) e,
#define KORVAL_ONE_(args, ...) +1
#define KORVAL_LANES_OF_(args, e, name, lanes, ...) t == Target::e ? lanes:
#define KORVAL_TARGET_NAME_OF_(args, e, name, ...) t == Target::e ? #name:

enum class Target : int { KORVAL_TARGETS(KORVAL_ENUMERATOR_, ()) };
constexpr int kTargetCount = 0 KORVAL_TARGETS(KORVAL_ONE_, ());

// Doubles in one register of the target.
constexpr int target_lanes(Target t) { return KORVAL_TARGETS(KORVAL_LANES_OF_, ()) 0; }
// The target's name, as in its kernel files and test names.
constexpr const char *target_name(Target t) {
  return KORVAL_TARGETS(KORVAL_TARGET_NAME_OF_, ()) "unknown";
}

bool target_supported(Target t);
// The widest target this CPU runs.
Target best_target();

}  // namespace korval

#endif  // KORVAL_COMMON_CPU_H_

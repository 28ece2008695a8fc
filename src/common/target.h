// The target of one kernel translation unit.
//
// A per-target source defines KORVAL_TARGET (a name of KORVAL_TARGETS, common/cpu.h) and
// includes its routine's kernel list. Every -inl.h includes this header, then brackets its
// code with KORVAL_BEGIN_TARGET and KORVAL_END_TARGET, after its own includes.
//   KORVAL_NS      the namespace of the target's code: the target's name unless set before.
//   KORVAL_LANES   doubles in one register, usable in #if.
//   KORVAL_BEGIN_TARGET, KORVAL_END_TARGET  every function between them is compiled for the
//                  target's instructions, without FMA.
// Only functions carry the target, never build flags, so every build gives the same bits.
// Ordinary headers stay outside the brackets: their inline functions keep the build's flags.
// One target per translation unit, so the -inl.h guards are plain include guards.
#ifndef KORVAL_COMMON_TARGET_H_
#define KORVAL_COMMON_TARGET_H_

#include "common/cpu.h"
#include "common/exactness.h"
#include "common/offsets.h"

#ifndef KORVAL_TARGET
#error "define KORVAL_TARGET (a name of KORVAL_TARGETS in common/cpu.h) before a -inl.h"
#endif

#define KORVAL_CAT2_(a, b) a##b
#define KORVAL_CAT_(a, b) KORVAL_CAT2_(a, b)
#define KORVAL_STR_(...) #__VA_ARGS__
#define KORVAL_PRAGMA_(...) _Pragma(KORVAL_STR_(__VA_ARGS__))
// KORVAL_TARGET's row of KORVAL_TARGETS, given to P.
#define KORVAL_THIS_TARGET_(P) KORVAL_CAT_(KORVAL_TARGET_, KORVAL_TARGET)(P, ())

#ifndef KORVAL_NS
#define KORVAL_NS KORVAL_TARGET
#endif
#define KORVAL_LANES_PICK_(args, e, name, lanes, ...) lanes
#define KORVAL_LANES KORVAL_THIS_TARGET_(KORVAL_LANES_PICK_)

#if defined(__clang__)
#define KORVAL_PUSH_ISA_(isa) \
  KORVAL_PRAGMA_(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define KORVAL_POP_ISA_(isa) KORVAL_PRAGMA_(clang attribute pop)
#else
#define KORVAL_PUSH_ISA_(isa) KORVAL_PRAGMA_(GCC push_options) KORVAL_PRAGMA_(GCC target(isa))
#define KORVAL_POP_ISA_(isa) KORVAL_PRAGMA_(GCC pop_options)
#endif
// A target without instructions of its own (the baseline) brackets nothing.
#define KORVAL_BEGIN_PICK_(args, e, name, lanes, ...) __VA_OPT__(KORVAL_PUSH_ISA_(__VA_ARGS__))
#define KORVAL_END_PICK_(args, e, name, lanes, ...) __VA_OPT__(KORVAL_POP_ISA_(__VA_ARGS__))
#define KORVAL_BEGIN_TARGET KORVAL_THIS_TARGET_(KORVAL_BEGIN_PICK_)
#define KORVAL_END_TARGET KORVAL_THIS_TARGET_(KORVAL_END_PICK_)

#endif  // KORVAL_COMMON_TARGET_H_

// The exactness guard: every library source includes this header (directly, or through
// common/cpu.h or common/offsets.h), and the build stops when its flags would let the compiler
// change a floating-point result, since every density and quadratic form is fixed to the last
// bit by one sequence of IEEE binary64 operations.
//
// Method: the predefined macros of GCC and clang for the value-changing options. Contraction
// of a*b + c into a fused multiply-add has no macro in GCC, so CMakeLists.txt checks at
// configure time that the options reaching the library end in -ffp-contract=off, and the R
// package's build puts the same flag last on every command line.
// Special cases: -fno-fast-math after -ffast-math or -Ofast (as every build puts it) undefines
// the macros again, so such a build passes; the guard sees what the compiler will do.
// Cost: none at run time; it defines nothing.
#ifndef KORVAL_COMMON_EXACTNESS_H_
#define KORVAL_COMMON_EXACTNESS_H_

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "korval must not be compiled with -ffast-math, -Ofast or -ffinite-math-only"
#endif
#if defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__) || defined(__NO_SIGNED_ZEROS__)
#error "korval must not be compiled with -fassociative-math, -freciprocal-math or -fno-signed-zeros"
#endif
#if (defined(__i386__) || defined(__x86_64__)) && !defined(__SSE2_MATH__)
#error "korval needs SSE2 arithmetic for doubles (x87 excess precision changes results)"
#endif
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "korval needs double arithmetic evaluated in double (FLT_EVAL_METHOD 0)"
#endif

#endif  // KORVAL_COMMON_EXACTNESS_H_

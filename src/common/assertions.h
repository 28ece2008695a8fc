// Debug assertions: KORVAL_ASSERT(cond) states a precondition or invariant of a kernel.
//
// Method: where KORVAL_DEBUG_ASSERTS is defined (the sanitizer and fuzz builds: CMake option
// KORVAL_DEBUG_ASSERTS, which KORVAL_BUILD_FUZZERS implies), a false condition prints
// "korval: FILE:LINE: assertion failed: COND" on stderr and aborts the process, so that the
// sanitizer or fuzzer reports it with its stack. Elsewhere the condition is compiled (names in
// it stay checked) but never evaluated, and the code is that of a build without it.
// Special cases: the library has no error reporting by design; an assertion is never a check
// of a caller's input (those flow through IEEE arithmetic), only of what the library itself
// arranged before the kernel runs.
// Cost: none in the ordinary builds; one compare and branch per assertion in the debug ones.
#ifndef KORVAL_COMMON_ASSERTIONS_H_
#define KORVAL_COMMON_ASSERTIONS_H_

#if defined(KORVAL_DEBUG_ASSERTS)
#include <cstdio>
#include <cstdlib>

namespace korval {

[[noreturn]] __attribute__((cold, noinline)) inline void assertion_failed(const char *cond,
                                                                          const char *file,
                                                                          int line) {
  std::fprintf(stderr, "korval: %s:%d: assertion failed: %s\n", file, line, cond);
  std::abort();
}

}  // namespace korval

#define KORVAL_ASSERT(cond) \
  (__builtin_expect(!!(cond), 1) ? (void)0 : ::korval::assertion_failed(#cond, __FILE__, __LINE__))
#else
#define KORVAL_ASSERT(cond) ((void)sizeof(!(cond)))
#endif

#endif  // KORVAL_COMMON_ASSERTIONS_H_

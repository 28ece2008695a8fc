// KORVAL_ASSERT(condition): a precondition of the library's own code, checked where
// KORVAL_DEBUG_ASSERTS is defined or NDEBUG is not (Debug builds, and the sanitizer and fuzz
// builds, which define KORVAL_DEBUG_ASSERTS), and compiled out otherwise. A failed check names
// the file, the line and the condition on stderr and aborts: it marks a fault of the library,
// never of its input, which the library does not check.
#ifndef KORVAL_COMMON_ASSERT_H_
#define KORVAL_COMMON_ASSERT_H_

#if defined(KORVAL_DEBUG_ASSERTS) || !defined(NDEBUG)
#include <cstdio>
#include <cstdlib>
#define KORVAL_ASSERT(condition)                                                         \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: KORVAL_ASSERT(%s) failed\n", __FILE__, __LINE__,      \
                   #condition);                                                          \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
#else
#define KORVAL_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#endif

#endif  // KORVAL_COMMON_ASSERT_H_

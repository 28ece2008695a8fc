// Compiled by the same rule and flags as the library's sources, and defines nothing: it stops
// the build when those flags would let the compiler change floating-point results, since every
// density and quadratic form is fixed to the last bit by one sequence of IEEE operations.
// (The rule puts -fno-fast-math -fno-unsafe-math-optimizations last, which undoes -Ofast and
// -ffast-math from an installation's CXXFLAGS; this catches what gets past that.)
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "korval must not be compiled with -ffast-math, -Ofast or -ffinite-math-only"
#endif
#if defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__) || defined(__NO_SIGNED_ZEROS__)
#error "korval must not be compiled with -fassociative-math, -freciprocal-math or -fno-signed-zeros"
#endif
#if (defined(__i386__) || defined(__x86_64__)) && !defined(__SSE2_MATH__)
#error "korval needs SSE2 arithmetic for doubles (x87 excess precision changes results)"
#endif

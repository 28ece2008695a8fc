// Whether a routine's output table overlaps any of its inputs, for the debug assertions at the
// routines' entry (outputs must not overlap inputs: korval.h).
//
// Method: each argument is the byte range its extents give (the sizes read as the routine
// reads them); two ranges overlap when each starts before the other ends. Special cases: an
// empty range (an extent <= 0) overlaps nothing; sizes whose product overflows count as the
// whole address space. Cost: O(number of arguments); evaluated only where KORVAL_DEBUG_ASSERTS
// is defined (KORVAL_ASSERT compiles its condition away elsewhere).
#ifndef KORVAL_COMMON_OVERLAP_H_
#define KORVAL_COMMON_OVERLAP_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace korval {

struct Extent {
  const void *p;
  std::size_t bytes;
};

// Bytes of a*b*c elements of `size` bytes; 0 when any extent is <= 0, SIZE_MAX on overflow.
inline std::size_t extent_bytes(std::size_t size, std::int64_t a, std::int64_t b = 1,
                                std::int64_t c = 1) {
  if (a <= 0 || b <= 0 || c <= 0) return 0;
  std::size_t r = size;
  for (std::int64_t e : {a, b, c})
    if (__builtin_mul_overflow(r, static_cast<std::size_t>(e), &r)) return SIZE_MAX;
  return r;
}

inline bool disjoint(Extent out, std::initializer_list<Extent> inputs) {
  if (out.bytes == 0 || out.p == nullptr) return true;
  const std::uintptr_t o = reinterpret_cast<std::uintptr_t>(out.p);
  const std::uintptr_t oe = out.bytes > UINTPTR_MAX - o ? UINTPTR_MAX : o + out.bytes;
  for (const Extent &e : inputs) {
    if (e.bytes == 0 || e.p == nullptr) continue;
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(e.p);
    const std::uintptr_t ae = e.bytes > UINTPTR_MAX - a ? UINTPTR_MAX : a + e.bytes;
    if (a < oe && o < ae) return false;
  }
  return true;
}

// like and loglike (dens, N x M doubles), and check (status, N x M int32): the arguments
// shared by the three, then the output.
inline bool density_args_disjoint(const double *data, const std::int32_t *dims,
                                  const double *rowvar, const double *groupvar,
                                  const double *commonvar, const std::int32_t *labels,
                                  const std::int32_t *ngroupings, const std::int32_t *ngroups,
                                  const void *out, std::size_t out_size) {
  const std::int64_t N = dims[0], n = dims[1], M = ngroupings[0];
  return disjoint(Extent{out, extent_bytes(out_size, N, M)},
                  {Extent{data, data ? extent_bytes(sizeof(double), N, n) : 0},
                   Extent{dims, 2 * sizeof(std::int32_t)},
                   Extent{rowvar, extent_bytes(sizeof(double), N)},
                   Extent{groupvar, sizeof(double)}, Extent{commonvar, sizeof(double)},
                   Extent{labels, extent_bytes(sizeof(std::int32_t), M, n)},
                   Extent{ngroupings, sizeof(std::int32_t)},
                   Extent{ngroups, extent_bytes(sizeof(std::int32_t), M)}});
}

inline bool product_args_disjoint(const double *data, const std::int32_t *dims,
                                  const double *mats, const double *forms) {
  const std::int64_t N = dims[0], d = dims[1], K = dims[2];
  return disjoint(Extent{forms, extent_bytes(sizeof(double), N, K)},
                  {Extent{data, extent_bytes(sizeof(double), N, d)},
                   Extent{dims, 3 * sizeof(std::int32_t)},
                   Extent{mats, extent_bytes(sizeof(double), K, d, d)}});
}

inline bool fit_args_disjoint(const double *data, const std::int32_t *dims,
                              const double *design, const std::int32_t *labels,
                              const std::int32_t *ngroupings, const std::int32_t *ngroups,
                              const std::int32_t *reml, const double *estimates,
                              std::int64_t columns) {
  const std::int64_t N = dims[0], n = dims[1], p = dims[2], M = ngroupings[0];
  if (p < 0) return true;  // fit writes nothing then, whatever columns + p is
  return disjoint(Extent{estimates, extent_bytes(sizeof(double), M, columns + p)},
                  {Extent{data, extent_bytes(sizeof(double), N, n)},
                   Extent{dims, 3 * sizeof(std::int32_t)},
                   Extent{design, extent_bytes(sizeof(double), n, p)},
                   Extent{labels, extent_bytes(sizeof(std::int32_t), M, n)},
                   Extent{ngroupings, sizeof(std::int32_t)},
                   Extent{ngroups, extent_bytes(sizeof(std::int32_t), M)},
                   Extent{reml, sizeof(std::int32_t)}});
}

}  // namespace korval

#endif  // KORVAL_COMMON_OVERLAP_H_

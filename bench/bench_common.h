// Small helpers shared by the benchmark sources.
#ifndef KORVAL_BENCH_BENCH_COMMON_H_
#define KORVAL_BENCH_BENCH_COMMON_H_

#include <cmath>
#include <cstdint>
#include <cstring>

#include "workloads.h"

namespace korval_bench {

// Any routine with the nine arguments of `like` (`like`, `loglike`, the reference, the peers).
using LikeRoutine = void(const double *, const std::int32_t *, const double *, const double *,
                         const double *, const std::int32_t *, const std::int32_t *,
                         const std::int32_t *, double *);

inline void call_like(LikeRoutine *routine, const LikeWorkload &w, double *dens) {
  routine(w.data.data(), w.dims, w.rowvar.data(), &w.A, &w.B, w.labels.data(), &w.M,
          w.ngroups.data(), dens);
}

// Equal bit patterns, or both NaN.
inline bool same_value(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

}  // namespace korval_bench

#endif  // KORVAL_BENCH_BENCH_COMMON_H_

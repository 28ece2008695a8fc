// The arguments of one call of loglike, with what the call has prepared per grouping, as the
// per-target kernels receive them.
//
// Each grouping is split into parts: its non-empty groups (in ascending label order), then,
// when some columns belong to no group, one part holding those. A part's type is its size k and
// whether it is a group (variance s + k*A on its mean) or the ungrouped columns (variance s);
// the per-row quantities depend on the part only through its type, so they are tabulated once
// per row for the types that occur in the call.
#ifndef KORVAL_LIKELIHOOD_LOGLIKE_KERNEL_H_
#define KORVAL_LIKELIHOOD_LOGLIKE_KERNEL_H_

#include <cstddef>
#include <cstdint>

#include "common/offsets.h"

namespace korval {

// Rows whose variance lies outside [2^-400, 2^400], whose values exceed 2^200 in magnitude or
// are not finite, or whose group variances come close to cancelling s, are left to the careful
// evaluation; inside these bounds no intermediate of the kernels overflows or underflows.
constexpr double kFastVarMin = 0x1p-400, kFastVarMax = 0x1p400, kFastDataMax = 0x1p200;
// The common term is evaluated by the kernels only where 1 + B*w >= this; below it (B < 0
// close to indefinite) the careful evaluation keeps the relative accuracy of 1 + B*w.
constexpr double kFastCommonMin = 0.5;

struct LoglikeCall {
  const double *data;  // N x n, column-major
  index_t N, n, M;
  const double *rowvar;
  double A, B;
  double *dens;  // N x M, column-major

  // Per grouping m: its parts are part_begin[m] .. part_begin[m+1]-1 (indices into the part
  // arrays), and column k belongs to part part_of[m*n + k] - part_begin[m] of them.
  const std::int32_t *part_begin;  // M + 1
  const std::int32_t *part_of;     // M * n, part index local to the grouping
  const std::int32_t *part_type;   // per part: its type
  const double *part_invk;         // per part: 1 / k
  // The order in which the kernels sum the columns of grouping m into its parts: step e takes
  // column sum_col[m*n + e] into slot sum_slot[m*n + e]. The columns go round-robin over the
  // parts (every part's first column, then every part's second, ...), and the r-th column of a
  // part goes to copy r mod copies[m] of the part's sum (slot copy * P_m + part), so that the
  // adds into one slot, which depend on each other through memory, lie far apart. The first
  // first_steps[m] steps are each slot's first column, stored rather than added.
  const std::int32_t *copies;       // M
  const std::int32_t *first_steps;  // M
  const std::int32_t *sum_col;      // M * n
  const std::int32_t *sum_slot;     // M * n
  // The types: size and whether a group (1) or the ungrouped columns (0).
  index_t types;
  const std::int32_t *type_k;
  const std::int32_t *type_grouped;

  // Per row: 1 when its variance lets the kernels evaluate it (see the bounds above; the
  // kernels check the row's values themselves), else 0.
  const unsigned char *row_fast;

  double log_norm;  // log(2.5066282731988805)
};

// The careful evaluation of one pair (row i, grouping m), in __float128, with every
// rule on non-finite values and indefinite covariances; the kernels call it for the pairs they
// leave. `sums` has room for 2 (n + 1) long doubles.
double loglike_careful(const LoglikeCall &c, index_t i, index_t m, long double *sums);

// Doubles of per-block working storage the kernels need (for up to 16 lanes).
inline bool loglike_work_doubles(index_t n, index_t types, std::size_t *doubles) {
  // Y: n vectors; part sums: up to 4 copies of n + 1 vectors; per type: beta and log ratio.
  std::size_t per_lane = 0;
  const std::size_t un = static_cast<std::size_t>(n), ut = static_cast<std::size_t>(types);
  if (__builtin_mul_overflow(un + 1, std::size_t{4}, &per_lane)) return false;
  if (__builtin_add_overflow(per_lane, un, &per_lane)) return false;
  if (__builtin_add_overflow(per_lane, 2 * ut, &per_lane)) return false;
  // Sixteen lanes, and three skews of 40 doubles between the arrays.
  if (__builtin_mul_overflow(per_lane, std::size_t{16}, doubles)) return false;
  return !__builtin_add_overflow(*doubles, std::size_t{120}, doubles);
}

}  // namespace korval

#endif  // KORVAL_LIKELIHOOD_LOGLIKE_KERNEL_H_

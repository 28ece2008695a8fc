// The arguments of one call of loglike, with what the call has prepared per grouping, as the
// per-target kernels receive them.
//
// Method: each grouping is split into parts: its non-empty groups and, when some columns belong to no
// group, one part holding those, numbered in the order of their first columns. A part's type
// is its size k and whether it is a group (variance s + k*A on its mean) or the ungrouped
// columns (variance s); the per-row quantities depend on the part only through its type, so
// they are tabulated once per row for the types that occur in the call.
// Special cases: the bounds below send the rows and pairs the kernels cannot evaluate within
// their accuracy to loglike_careful.
// Cost: the tables are O(M n) int32 and the per-block working storage O(R (5n + 2 types)) for
// blocks of R rows (at most 32).
#ifndef KORVAL_LOGLIKE_LOGLIKE_KERNEL_H_
#define KORVAL_LOGLIKE_LOGLIKE_KERNEL_H_

#include <cstddef>
#include <cstdint>

#include "common/assertions.h"
#include "common/offsets.h"

namespace korval {

// Rows whose variance lies outside [2^-400, 2^400], whose values exceed 2^200 in magnitude or
// are not finite, or whose group variances come close to cancelling s, are left to the careful
// evaluation; inside these bounds no intermediate of the kernels overflows or underflows.
constexpr double kFastVarMin = 0x1p-400, kFastVarMax = 0x1p400, kFastDataMax = 0x1p200;
// The common term is evaluated by the kernels only where 1 + B*w >= this; below it (B < 0
// close to indefinite) the careful evaluation keeps the relative accuracy of 1 + B*w.
constexpr double kFastCommonMin = 0.5;

// One grouping as the kernels use it. A part's first column is its reference value r, and
// every later column x of it (a summing step) adds its deviation x - r into the sum of the
// part, kept in the slot of the reference column; the first of these deviations is stored
// rather than added (a part of one column stores its reference's, 0). With two copies of the
// sums, a part's columns after its second alternate between the sum in slot r and a second
// sum in slot r + n (started at 0), so that the adds into one sum, which depend on each other
// through memory, are never most of the steps in a row; the kernels then keep the row's
// values in slots n .. 2n - 1 as well, so that a step finds its reference in the slot of its
// sum.
struct LoglikeGrouping {
  std::int32_t part0;   // its parts are part0 .. part0 + parts - 1 of the part arrays
  std::int32_t parts;
  std::int32_t added;   // steps that add: steps[m*n] .. steps[m*n + added - 1]; those that
                        // store are the last `parts` steps[m*n + n - parts] .. steps[m*n + n - 1]
  std::int32_t copies;  // 1 or 2
};

// One summing step: the deviation of column col from the reference in slot `slot` (see
// LoglikeGrouping), into the sum there.
struct LoglikeStep {
  std::int32_t col, slot;
};

struct LoglikeCall {
  const double *data;  // N x n, column-major
  index_t N, n, M;
  const double *rowvar;
  double A, B;
  double *dens;  // N x M, column-major

  // Per grouping: where its parts lie in the part arrays and how its columns are summed.
  const LoglikeGrouping *grouping;  // M
  const std::int32_t *part_type;  // per part: its type
  // Per grouping m, the first column of its part p is part_first[m*n + p].
  const std::int32_t *part_first;  // M * n
  const LoglikeStep *steps;        // M * n
  bool two_copies;                 // some grouping has copies == 2
  // The types: size and whether a group (1) or the ungrouped columns (0).
  index_t types;
  const std::int32_t *type_k;
  const std::int32_t *type_grouped;
  const double *type_invk;  // 1 / k

  // Per row: 1 when its variance lets the kernels evaluate it (see the bounds above; the
  // kernels check the row's values themselves), else 0.
  const unsigned char *row_fast;

  double log_norm;  // log(2.5066282731988805)
};

// The kernel of one target (loglike-inl.h), a table of them in loglike.cpp. `work` holds
// loglike_work_doubles; `sums` as loglike_careful's.
using LoglikeKernel = void(const LoglikeCall &c, double *work, long double *sums);

// The careful evaluation of one pair (row i, grouping m), in __float128, with every
// rule on non-finite values and indefinite covariances; the kernels call it for the pairs they
// leave. `sums` has room for 2 (n + 1) long doubles.
double loglike_careful(const LoglikeCall &c, index_t i, index_t m, long double *sums);

// The most rows a block of the kernels holds on a target of `lanes` doubles a register (four
// registers).
constexpr index_t loglike_block_rows(int lanes) { return 4 * lanes; }

// Doubles of per-block working storage the kernels need for blocks of up to `rows` rows.
inline bool loglike_work_doubles(index_t n, index_t types, index_t rows, std::size_t *doubles) {
  // Y: 2n vectors; part sums: 2n vectors; part means: n vectors; per type: beta and log ratio.
  std::size_t per_lane = 0;
  const std::size_t un = static_cast<std::size_t>(n), ut = static_cast<std::size_t>(types);
  if (__builtin_mul_overflow(un + 1, std::size_t{5}, &per_lane)) return false;
  if (__builtin_add_overflow(per_lane, 2 * ut, &per_lane)) return false;
  // `rows` lanes, and four skews of 40 doubles between the arrays.
  if (__builtin_mul_overflow(per_lane, static_cast<std::size_t>(rows), doubles)) return false;
  return !__builtin_add_overflow(*doubles, std::size_t{160}, doubles);
}


// --- The run layout -------------------------------------------------------------------------
//
// Where A >= 0 and B >= 0 (finite, of ordinary scale) and 0 < n <= kRunsMaxColumns, a second
// kernel works from a different split: each grouping's columns listed part after part, its
// groups sorted into runs of equal size (ascending, parts of a run in the order of their first
// columns), its ungrouped columns last. A part's sum S of the shifted values is then a run of
// loads into one register, and with c3 = 1/(s + k A) and e = A / (s (s + k A)) per size k,
//   Q = Y2/s - sum_parts e S^2 - z mu + (w / (1 + B w)) (mu + c)^2,
//   z = sum_parts c3 S (1/s for the ungrouped columns), mu = z / w,
// for the row shifted by c (Y2 = sum y^2); w, the log-determinant and 1/w, w/(1 + B w) depend
// only on the row's variance and the multiset of the grouping's part sizes (its class), so they
// are formed once per row and class. A per-lane bound on the rounding (see loglike-inl.h)
// sends the lanes it cannot clear to loglike_careful_runs.
constexpr index_t kRunsMaxColumns = 64;
// Classes tabulated per block; groupings of later classes form their values per pair.
constexpr index_t kRunsMaxClasses = 64;

struct LoglikeRun {
  std::int32_t k;      // the size of its groups
  std::int32_t parts;  // how many
  std::int32_t size;   // the index of k in the call's list of group sizes
};

struct LoglikeRunGrouping {
  std::int32_t run0, runs;  // its runs: run[run0] .. run[run0 + runs - 1]
  std::int32_t ungrouped;   // columns in no group: the last `ungrouped` of its column list
  std::int32_t cls;         // its class (0 .. classes - 1), or -1 beyond kRunsMaxClasses
  double bound;             // the coefficient of Y2/s in the rounding bound (loglike-inl.h)
};

struct LoglikeRunCall {
  const double *data;  // N x n, column-major
  index_t N, n, M;
  const double *rowvar;
  double A, B;
  double *dens;  // N x M, column-major

  const LoglikeRunGrouping *grouping;  // M
  const LoglikeRun *run;
  const std::int32_t *cols;  // per grouping m, its column list at cols[m*n] .. cols[m*n + n - 1]
  index_t sizes;             // the distinct group sizes of the call
  const std::int32_t *size_k;
  index_t classes;                      // at most kRunsMaxClasses
  const std::int32_t *class_grouping;  // a grouping of each class

  double log_norm;  // log(2.5066282731988805)
};

using LoglikeRunKernel = void(const LoglikeRunCall &c, double *work, long double *sums);

// The careful evaluation of one pair in the run layout (as loglike_careful); `sums` has room
// for n + 1 long doubles.
double loglike_careful_runs(const LoglikeRunCall &c, index_t i, index_t m, long double *sums);

// Doubles of per-block working storage of the run kernel for blocks of up to `rows` rows.
inline bool loglike_runs_work_doubles(index_t n, index_t sizes, index_t classes, index_t rows,
                                      std::size_t *doubles) {
  // Y: n vectors; per size c3, e and the mantissa and exponent of 1 + k A/s; per class three
  // values; skews.
  const std::size_t per_lane = static_cast<std::size_t>(n) + 4 * static_cast<std::size_t>(sizes) +
                               3 * static_cast<std::size_t>(classes);
  if (__builtin_mul_overflow(per_lane, static_cast<std::size_t>(rows), doubles)) return false;
  return !__builtin_add_overflow(*doubles, std::size_t{160}, doubles);
}

}  // namespace korval

#endif  // KORVAL_LOGLIKE_LOGLIKE_KERNEL_H_

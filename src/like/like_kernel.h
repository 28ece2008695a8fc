// The arguments of one call of like, as the per-target kernels receive them.
#ifndef KORVAL_LIKE_LIKE_KERNEL_H_
#define KORVAL_LIKE_LIKE_KERNEL_H_

#include <cstddef>
#include <cstdint>

#include "common/offsets.h"
#include "like/plan.h"

namespace korval {

struct LikeCall {
  const double *data;  // N x n, column-major
  index_t N, n, M;
  const double *rowvar;
  double A, B;
  const std::int32_t *labels;   // M x n, column-major
  const std::int32_t *ngroups;  // M
  double *dens;                 // N x M, column-major
  // The rows are taken in blocks of this many (block_rows, the last block shorter).
  index_t block;
  // The positions of the current block: its rows (numbered in the call) in runs of bitwise-equal
  // variance, each run's rows ascending and the runs in the order of their first rows (runs.h),
  // positions 0 .. positions - 1; the rows of a run share P and D. The kernel fills it for each
  // block; room for min(N, block) int32.
  std::int32_t *order;
  index_t positions;
  // pow(s, n) for the run that starts at each position of `order`; before the kernel fills it,
  // the scratch of the runs (runs.h). Room for min(N, block) doubles.
  double *pow_s;
  // 3 n^2 doubles (P, W, U) followed by room for 2n int32 (the columns of the current grouping
  // and the ends of its groups).
  double *scratch;
  // The strategy and the form of P: choose_plan's for each grouping, or, when `forced`, `plan`
  // for every grouping (tests force each plan).
  Plan plan;
  bool forced;
  // kShareWindow * n int32: the column maps of the groupings that share a build (driver-inl.h),
  // or null where that room could not be had (then no grouping shares a build).
  std::int32_t *maps;
};

// The kernel of one target (driver-inl.h), a table of them in like.cpp.
using LikeKernel = void(LikeCall &call);

// Groupings are taken this many at a time, and those of a window that give their groups the
// same sizes in label order share the build of P and D (driver-inl.h).
constexpr index_t kShareWindow = 32;

// The rows of a call are taken in blocks of about this many bytes of data, each block through
// every grouping before the next (driver-inl.h), so that large calls read their data from the
// cache.
constexpr index_t kBlockBytes = 256 * 1024;

// The rows of a block at n columns on a target of `lanes` lanes: kBlockBytes of data and row
// variances, and at least 16 registers' worth of rows.
inline index_t block_rows(index_t n, int lanes) {
  const index_t rows = kBlockBytes / (8 * (n + 1));
  return rows > 16 * lanes ? rows : 16 * lanes;
}

// Doubles of scratch a call needs beyond its per-row order, or false when that does not fit in
// a size_t.
inline bool like_scratch_doubles(index_t n, std::size_t *doubles) {
  const std::size_t un = static_cast<std::size_t>(n);
  std::size_t nn = 0;
  if (__builtin_mul_overflow(un, un, &nn)) return false;
  std::size_t three = 0;
  if (__builtin_mul_overflow(nn, std::size_t{3}, &three)) return false;
  return !__builtin_add_overflow(three, un, doubles);
}

}  // namespace korval

#endif  // KORVAL_LIKE_LIKE_KERNEL_H_

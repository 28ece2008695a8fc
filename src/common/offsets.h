// Index and size arithmetic shared by the routines.
//
// Method: every offset into a caller's table is formed in 64-bit arithmetic, so any table that
// fits in memory can be addressed, whatever its row count times column count.
// Special cases: a table with an extent <= 0 has no elements. Cost: O(1), fill_nan O(count).
#ifndef KORVAL_COMMON_OFFSETS_H_
#define KORVAL_COMMON_OFFSETS_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/exactness.h"

namespace korval {

using index_t = std::int64_t;

// Offset of element (r, c) in a column-major matrix with leading dimension ld.
inline std::size_t at(index_t r, index_t c, index_t ld) {
  return static_cast<std::size_t>(r + c * ld);
}

// Number of elements of an rows x cols table, 0 when either extent is not positive.
inline std::size_t table_size(std::int32_t rows, std::int32_t cols) {
  if (rows <= 0 || cols <= 0) return 0;
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

// Marks a table as invalid: every one of its elements becomes a quiet NaN.
inline void fill_nan(double *out, std::size_t count) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t e = 0; e < count; ++e) out[e] = nan;
}

}  // namespace korval

#endif  // KORVAL_COMMON_OFFSETS_H_

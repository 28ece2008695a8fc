// The problem fit works on, shared by its pieces: the call's inputs, the centred and scaled
// sums that do not depend on the grouping, the rows pooled into classes of equal observed cells,
// and the per-grouping parts of each class (problem.cpp), which the criterion (criterion.cpp)
// reads and the entry point (fit.cpp) lays out in its one scratch block.
//
// Method: see problem.cpp (set-up and pooling), criterion.cpp (the criterion) and fit.cpp (the
// routine as a whole). Special cases: none here; every array's extent is stated beside it.
// Cost: the structures only; their sizes are O(N + n + p^2 + nobs (1 + p)).
#ifndef KORVAL_FIT_PROBLEM_H_
#define KORVAL_FIT_PROBLEM_H_

#include <cstdint>
#include <limits>

#include "common/offsets.h"

namespace korval {
namespace fit_detail {

constexpr double kLog2Pi = 1.8378770664093454836;  // log(2 pi)
constexpr int kMaxIterations = 200;
constexpr double kRatioLimit = 1e10;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows with the same observed cells.
struct RowClass {
  index_t begin, count;  // in the row order
  index_t cells;         // observed cells of one row
  index_t rep;           // a row of the class
  // Per grouping:
  std::int32_t parts;    // non-empty parts (observed groups, then the ungrouped cells if any)
  std::int32_t ungrouped;  // 1 when the last part is the ungrouped cells
  bool aggregated;       // part-by-part products summed over rows (else row sums per row)
  index_t off_part;      // into part_k, sum_y, sum_y2 (parts), yf (parts * p)
  index_t off_r;         // into rbuf: parts^2 products, or count * parts row sums
};

struct Problem {
  // The call.
  const double *data;
  const double *design;
  index_t N, n, p;
  bool reml;
  // Per call.
  bool design_ok;             // F has rank p on the observed cells
  double *mu, *mu_lo;         // n each: the OLS fitted value of each column, mu + mu_lo
  double *beta0;              // p: the OLS coefficients
  double scale, inv_scale;    // a power of two near the centred data's root mean square
  long double *sff, *sfx;     // p x p, p: sum of F_k F_k^T, F_k x_k over observed cells
  long double sxx;            // sum of centred x^2
  double exact_floor;         // a residual form at most this is an exact fit (see profiled)
  index_t nobs;
  RowClass *classes;
  index_t nclasses;
  std::int32_t *order;        // N: rows, classes contiguous
  // Per grouping.
  double *part_k, *sum_y, *sum_y2, *yf, *rbuf;
  double *row_y;              // n + 1: one row's part sums
  double *part_lo;            // n + 1: a class's sums of mu_lo / scale over each part
  std::int32_t *gid;          // n: compact group number of each column, -1 ungrouped
  std::uint64_t *keys;        // n
  std::int32_t *part_of;      // n + 1: part number of each compact group within a class
  std::int32_t *part_cnt;     // n + 1
  void *work2, *work3;        // Dual arrays for the evaluations
};

// The OLS fit over the observed cells (beta0, mu, design_ok), the grouping-free sums of the
// centred data (sff, sfx, sxx, exact_floor) and the scale (scale, inv_scale). Needs data,
// design, N, n, p, nobs and the arrays mu, mu_lo, beta0, sff, sfx.
void centre(Problem &pr);

// Pools the rows with at least one observed cell into classes of equal observed cells (order,
// classes, nclasses); hash: N scratch words.
void pool_rows(Problem &pr, std::uint64_t *hash);

// Splits grouping m over the classes: parts, their sums; returns the identifiability flags
// (bit 0: a grouped cell, 1: an ungrouped cell, 2: a group of >= 2 cells, 3: two cells of a row
// in different parts or both ungrouped).
unsigned prepare(Problem &pr, const std::int32_t *labels, index_t M, index_t m, std::int32_t G);

}  // namespace fit_detail
}  // namespace korval

#endif  // KORVAL_FIT_PROBLEM_H_

// The problem fit works on, shared by its pieces: the call's inputs (a set of sufficient
// statistics, stats.h), the centred and scaled sums that do not depend on the grouping, the
// set's classes of rows of equal observed cells,
// and the per-grouping parts of each class (problem.cpp), which the criterion (criterion.cpp)
// reads and the entry point (fit.cpp) lays out in its one scratch block.
//
// Method: see problem.cpp (set-up and pooling), criterion.cpp (the criterion) and fit.cpp (the
// routine as a whole). Special cases: none here; every array's extent is stated beside it.
// Cost: the structures only; their sizes are O(n^2 + p^2 + the set's length (1 + p)).
#ifndef KORVAL_FIT_PROBLEM_H_
#define KORVAL_FIT_PROBLEM_H_

#include <cstdint>
#include <limits>

#include "common/offsets.h"
#include "common/scratch.h"
#include "fit/stats.h"
#include "korval.h"

namespace korval {
namespace fit_detail {

// The columns of fit's table (KORVAL_FIT_COLUMNS of them, then beta).
enum Column : int {
  kLoglik = 0, kRowvar, kGroupvar, kCommonvar, kSeRowvar, kSeGroupvar, kSeCommonvar, kNpar,
  kAic, kBic, kConverged, kIterations, kNobs, kBeta
};
static_assert(kBeta == KORVAL_FIT_COLUMNS, "fit's table has its columns, then beta");

constexpr double kLog2Pi = 1.8378770664093454836;  // log(2 pi)
constexpr int kMaxIterations = 200;
constexpr double kRatioLimit = 1e10;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows with the same observed cells: one record of the set.
struct RowClass {
  index_t count;         // rows
  index_t cells;         // observed cells of one row
  index_t off_cells;     // into cols and tc (cells), sc (cells (cells + 1) / 2 from off_s)
  index_t off_s;
  // Per grouping:
  std::int32_t parts;    // non-empty parts (observed groups, then the ungrouped cells if any)
  std::int32_t ungrouped;  // 1 when the last part is the ungrouped cells
  bool aggregated;       // part-by-part products summed over rows (always, from a set)
  index_t off_part;      // into part_k, sum_y, sum_y2 (parts), yf (parts * p)
  index_t off_r;         // into rbuf: parts^2 products
};

struct Problem {
  // The call.
  const double *set;          // the sufficient statistics (stats.h)
  const double *design;
  index_t n, p;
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
  index_t *cols;              // each class's observed columns, ascending
  stats_detail::DD *tc, *sc;  // each class's sums of the centred cells, and of their products
  double *colcnt;             // n: observed cells of each column
  long double *colsum;        // n
  stats_detail::DD *shift;    // n: the fitted value less the set's origin, per column
  // Per grouping.
  double *part_k, *sum_y, *sum_y2, *yf, *rbuf;
  stats_detail::DD *rdd;      // (n + 1)^2: one class's part-by-part sums
  double *row_y;              // n + 1 + p: the GLS coefficients
  std::int32_t *gid;          // n: compact group number of each column, -1 ungrouped
  std::uint64_t *keys;        // n
  std::int32_t *part_of;      // n + 1: part number of each compact group within a class
  std::int32_t *part_cnt;     // n + 1
  void *work2, *work3;        // Dual arrays for the evaluations
  // A design that differs by row (row_design.cpp): when set, each class's part-by-part sums
  // of z = (X row, centred x) over its rows, parts^2 blocks of (p + 1)^2 from off_r (p + 1)^2,
  // which the criterion reads instead of yf, sum_y and rbuf.
  double *rowq = nullptr;
};

// The classes of a set (classes, nclasses, cols, off_*; nobs).
void read_classes(Problem &pr);

// The OLS fit over the observed cells (beta0, mu, design_ok), the classes' sums about it
// (tc, sc), the grouping-free sums of the centred data (sff, sfx, sxx, exact_floor) and the
// scale (scale, inv_scale). Needs read_classes and the arrays.
void centre(Problem &pr);

// Splits grouping m over the classes: parts, their sums; returns the identifiability flags
// (bit 0: a grouped cell, 1: an ungrouped cell, 2: a group of >= 2 cells, 3: two cells of a row
// in different parts or both ungrouped).
unsigned prepare(Problem &pr, const std::int32_t *labels, index_t M, index_t m, std::int32_t G);

// The data's scale from nobs cells whose centred sum of squares is pr.sxx (raw before
// centring), applied to pr.sxx and pr.sfx; and grouping m's compact group numbers and one
// class's parts (problem.cpp): shared by the set-up of each design.
void set_scale(Problem &pr, index_t nobs, long double raw);
std::int32_t number_groups(Problem &pr, const std::int32_t *labels, index_t M, index_t m,
                           std::int32_t G);
unsigned split_class(Problem &pr, RowClass &rc, std::int32_t ng, index_t off_part);

// prepare for a design that differs by row (row_design.cpp): the same parts and flags, and
// each class's blocks in rowq.
unsigned prepare_rows(Problem &pr, const std::int32_t *labels, index_t M, index_t m,
                      std::int32_t G);

// One grouping's row of the table, m of M, from a centred problem (fit.cpp), and the table of
// a call with no observed cell.
void fit_grouping(Problem &pr, const std::int32_t *labels, index_t M, index_t m,
                  std::int32_t G, double *est);
void no_cells(double *estimates, index_t M, index_t p);

// pr laid out in scratch for a set of n cells and a design of p columns, the set's classes
// read (fit.cpp); false when the scratch cannot be had.
bool lay_out(const double *set, index_t n, index_t p, const double *design, bool reml,
             Scratch &scratch, Problem &pr);

}  // namespace fit_detail
}  // namespace korval

#endif  // KORVAL_FIT_PROBLEM_H_

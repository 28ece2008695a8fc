// The sufficient statistics of fit: the layout of a set (documented in korval.h), the
// unevaluated sums of two doubles it holds, and the forming and adding of sets (stats.cpp).
//
// Method: a value of a set is hi + lo, two doubles with |lo| <= ulp(hi) / 2 once normalised;
// two_sum and two_prod are exact (the latter by fma), dd_add and dd_mul round to about
// 2^-104 relative. Special cases: none here. Cost: O(1) per operation.
#ifndef KORVAL_FIT_STATS_H_
#define KORVAL_FIT_STATS_H_

#include <cmath>
#include <cstdint>

#include "common/offsets.h"
#include "common/scratch.h"

namespace korval {
namespace stats_detail {

// The header of a set, in doubles; the origin follows it.
constexpr double kTag = 1263686483.0;  // KORVAL_STATS_TAG
constexpr index_t kTagAt = 0, kLengthAt = 1, kColumnsAt = 2, kRowsAt = 3, kCellsAt = 4,
                  kPatternsAt = 5, kHeader = 8;
// A record: its length, rows, observed cells, then the pattern's words.
constexpr index_t kRecLength = 0, kRecRows = 1, kRecCells = 2, kRecWords = 3;

inline index_t words(index_t n) { return (n + 31) / 32; }
// Doubles of a record of c observed cells among n columns.
inline index_t record_length(index_t n, index_t c) {
  return kRecWords + words(n) + 2 * c + c * (c + 1);
}
inline index_t header_length(index_t n) { return kHeader + n; }

// The rows of a block sorted by pattern (ascending words, then row), the rows with no observed
// cell left out (N - nonempty of them); mask N x words(n), order N.
struct Sorted {
  std::uint32_t *mask;
  std::int32_t *order;
  index_t nonempty;
};
void sort_rows(const double *data, index_t N, index_t n, Sorted &s);

// Two patterns' words compared (records are kept in ascending order of them).
inline int compare_masks(const double *a, const double *b, index_t w) {
  for (index_t v = 0; v < w; ++v) {
    if (a[v] < b[v]) return -1;
    if (a[v] > b[v]) return 1;
  }
  return 0;
}

// The length of the sum of two sets: a header of h doubles, then each pattern of either once
// (Pa records at ra, Pb at rb, patterns of w words; a pattern in both has the same length).
inline index_t sum_length(const double *ra, index_t Pa, const double *rb, index_t Pb, index_t w,
                          index_t h) {
  index_t ia = 0, ib = 0, len = h;
  while (ia < Pa || ib < Pb) {
    const int cmp = ia == Pa ? 1 : ib == Pb ? -1 : compare_masks(ra + kRecWords, rb + kRecWords, w);
    if (cmp <= 0) {
      len += static_cast<index_t>(ra[kRecLength]);
      ra += static_cast<index_t>(ra[kRecLength]), ++ia;
      if (cmp == 0) rb += static_cast<index_t>(rb[kRecLength]), ++ib;
    } else {
      len += static_cast<index_t>(rb[kRecLength]);
      rb += static_cast<index_t>(rb[kRecLength]), ++ib;
    }
  }
  return len;
}

struct DD {
  double hi, lo;
};

inline DD two_sum(double a, double b) {
  const double s = a + b, bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}
inline DD normalise(DD x) {
  const double s = x.hi + x.lo;
  if (!std::isfinite(s)) return {s, 0.0};
  return {s, x.lo - (s - x.hi)};
}
// Commutative: two_sum is exact and the low parts are added in one rounding.
inline DD dd_add(DD a, DD b) {
  DD s = two_sum(a.hi, b.hi);
  s.lo += a.lo + b.lo;
  return normalise(s);
}
inline DD dd_mul(DD a, DD b) {
  const double p = a.hi * b.hi;
  double e = std::fma(a.hi, b.hi, -p);
  e += a.hi * b.lo + a.lo * b.hi;
  return normalise({p, e});
}
inline DD dd_neg(DD a) { return {-a.hi, -a.lo}; }
inline long double dd_long(DD a) { return static_cast<long double>(a.hi) + a.lo; }

// Packed upper triangle: element (a, b), a <= b, of a c x c symmetric matrix.
inline index_t packed(index_t a, index_t b) { return a + b * (b + 1) / 2; }

// A view of one record.
struct Record {
  const double *at;
  index_t rows, cells, nwords;
  const double *mask() const { return at + kRecWords; }
  const double *t() const { return at + kRecWords + nwords; }                  // c pairs
  const double *s() const { return at + kRecWords + nwords + 2 * cells; }      // c(c+1)/2 pairs
  bool observed(index_t k) const {
    const auto w = static_cast<std::uint32_t>(mask()[k / 32]);
    return (w >> (k % 32)) & 1u;
  }
};

inline Record record(const double *at, index_t n) {
  Record r;
  r.at = at;
  r.rows = static_cast<index_t>(at[kRecRows]);
  r.cells = static_cast<index_t>(at[kRecCells]);
  r.nwords = words(n);
  return r;
}

// Whether a buffer looks like a set (its tag, a length and column count in range).
inline bool valid_set(const double *set) {
  if (set == nullptr || set[kTagAt] != kTag) return false;
  const double n = set[kColumnsAt], len = set[kLengthAt], P = set[kPatternsAt];
  return n >= 1 && n <= 2147483647.0 && n == std::floor(n) && len >= kHeader + n &&
         len <= 9007199254740992.0 && len == std::floor(len) && P >= 0 && P == std::floor(P);
}

// The set of a block of N rows (N >= 0, n >= 1) about origin (when null, the mean of each
// column's first 256 observed cells), written to stats or, when stats is null, to a block `own`
// allocates; the set, or null when the scratch cannot be had. target: the Target (cpu.h) whose vector width sums the runs of rows,
// -1 the widest the processor has (the bits are the same on every one).
double *form_set(const double *data, index_t N, index_t n, const double *origin, double *stats,
                 Scratch *own, int target = -1);

}  // namespace stats_detail
}  // namespace korval

#endif  // KORVAL_FIT_STATS_H_

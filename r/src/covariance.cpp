// Whether the covariance s*I + A*sum_j g_j g_j^T + B*J of given (row, grouping) pairs is
// positive definite, decided as the library's loglike decides it (its careful evaluation turns
// exactly these pairs into NaN), for the pairs that the R code's double-precision test leaves
// open (within a few roundings of singular).
//
// Method: a grouping's parts are its non-empty groups and its ungrouped columns (one part), in
// the order of their first columns. In __float128 (113 bits: k*A is exact for k < 2^31):
// s and A and B finite and s > 0; s + k*A > 0 for every group of k columns; and 1 + B*w > 0
// with w = sum over the parts of k / (s + k*A), or k / s for the ungrouped part, summed in
// that order.
// Special cases: labels outside 1..G_m put a column in no group; G_m <= 0 means no groups.
// Cost: O(n log n) per grouping asked about, O(P) per pair.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "korval-r.h"

namespace {

struct Part {
  std::int64_t first, size;
  bool grouped;
};

// The parts of grouping m of labels (M x n), in the order of their first columns.
std::vector<Part> parts_of(const int *labels, std::int64_t M, std::int64_t n, std::int64_t m,
                           int G) {
  std::vector<std::pair<int, std::int64_t>> grouped;
  Part loose{-1, 0, false};
  for (std::int64_t k = 0; k < n; ++k) {
    const int label = labels[m + k * M];
    if (label >= 1 && label <= G) {
      grouped.emplace_back(label, k);
    } else {
      if (loose.size == 0) loose.first = k;
      ++loose.size;
    }
  }
  std::sort(grouped.begin(), grouped.end());
  std::vector<Part> parts;
  for (std::size_t e = 0; e < grouped.size(); ++e) {
    if (e == 0 || grouped[e].first != grouped[e - 1].first)
      parts.push_back(Part{grouped[e].second, 0, true});
    ++parts.back().size;
  }
  if (loose.size > 0) parts.push_back(loose);
  std::sort(parts.begin(), parts.end(), [](const Part &a, const Part &b) { return a.first < b.first; });
  return parts;
}

// 0: positive definite; 1: s, A or B not finite or s <= 0; 2: s + k*A <= 0 for a group;
// 3: 1 + B*w <= 0.
int decide(double s, double A, double B, const std::vector<Part> &parts) {
  typedef __float128 L;
  if (!std::isfinite(s) || !std::isfinite(A) || !std::isfinite(B) || !(s > 0)) return 1;
  const L ls = s, la = A;
  L w = 0;
  for (const Part &p : parts) {
    const L k = static_cast<L>(p.size);
    if (p.grouped && !(ls + k * la > 0)) return 2;
    w += k / (p.grouped ? ls + k * la : ls);
  }
  const L den = 1 + static_cast<L>(B) * w;
  return den > 0 ? 0 : 3;
}

}  // namespace

// rowvar N doubles, A, B; labels M x n integers; ngroups M integers; rows and groupings the
// pairs asked about (1-based, equal lengths). Returns the code of each pair (see decide).
extern "C" SEXP korval_covariance(SEXP rowvar, SEXP A_, SEXP B_, SEXP labels, SEXP ngroups,
                                  SEXP rows, SEXP groupings) {
  const R_xlen_t count = XLENGTH(rows);
  SEXP codes = PROTECT(Rf_allocVector(INTSXP, count));
  const double A = Rf_asReal(A_), B = Rf_asReal(B_);
  const std::int64_t M = Rf_nrows(labels), n = Rf_ncols(labels);
  const double *s = REAL(rowvar);
  const int *lab = INTEGER(labels), *G = INTEGER(ngroups), *row = INTEGER(rows),
            *grouping = INTEGER(groupings);
  int *out = INTEGER(codes);
  {
    std::int64_t have = -1;
    std::vector<Part> parts;
    for (R_xlen_t q = 0; q < count; ++q) {
      const std::int64_t m = grouping[q] - 1;
      if (m != have) {
        parts = parts_of(lab, M, n, m, G[m]);
        have = m;
      }
      out[q] = decide(s[row[q] - 1], A, B, parts);
    }
  }
  UNPROTECT(1);
  return codes;
}

// The start step and the literal group update of precision.h, as the definition writes them.
//
// Method: the closed forms of the start step; the group update with U = (P v) v^T and W = U P
// formed in full, t, c = t*A + 1, D*c and P - W/c, every sum from 0.0 ascending.
// Special cases: nothing is checked; c = 0 leaves infinities or NaN in P.
// Cost: n^2 for the start step, about 3 n^3 multiply-adds per group update.
#include "like/precision.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/exactness.h"

namespace korval {

void start_step(double s, double B, index_t n, double *P, double *D) {
  const StartValues v = start_values(s, B, n, std::pow(s, static_cast<double>(n)));
  *D = v.D;
  for (index_t p = 0; p < n; ++p) {
    double *row = P + p * n;
    for (index_t q = 0; q < n; ++q) row[q] = v.off;
    row[p] = v.diag;
  }
}

void group_update_literal(double *P, double *D, Grouping g, std::int32_t j, double A,
                          double sqrt_A, index_t n, double *U, double *W) {
  const auto v = [&](index_t k) { return g.label(k) == j ? sqrt_A : 0.0; };
  for (index_t p = 0; p < n; ++p) {
    for (index_t q = 0; q < n; ++q) {
      const double vq = v(q);
      double sum = 0.0;
      for (index_t r = 0; r < n; ++r) sum += (P[p * n + r] * v(r)) * vq;
      U[p * n + q] = sum;
    }
  }
  for (index_t p = 0; p < n; ++p) {
    for (index_t q = 0; q < n; ++q) {
      double sum = 0.0;
      for (index_t r = 0; r < n; ++r) sum += U[p * n + r] * P[r * n + q];
      W[p * n + q] = sum;
    }
  }
  double t = 0.0;
  for (index_t p = 0; p < n; ++p) {
    if (g.label(p) != j) continue;
    for (index_t q = 0; q < n; ++q) {
      if (g.label(q) == j) t += P[p * n + q];
    }
  }
  const double c = t * A + 1.0;
  *D = *D * c;
  for (index_t e = 0; e < n * n; ++e) P[e] = P[e] - W[e] / c;
}

index_t group_columns(Grouping g, index_t n, std::int32_t G, std::int32_t *cols) {
  index_t count = 0;
  for (index_t k = 0; k < n; ++k) {
    const std::int32_t j = g.label(k);
    if (j >= 1 && j <= G) cols[count++] = static_cast<std::int32_t>(k);
  }
  std::sort(cols, cols + count, [&](std::int32_t a, std::int32_t b) {
    const std::int32_t la = g.label(a), lb = g.label(b);
    return la < lb || (la == lb && a < b);
  });
  return count;
}

}  // namespace korval

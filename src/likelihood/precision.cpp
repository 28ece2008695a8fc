/*
 * Builds the inverse P and determinant D of a covariance in place: start_step sets both for s*I +
 * B*1*1^T, then each group_update_literal call adds A*g*g^T for one group's 0/1 vector g.
 */
#include "likelihood/precision.h"

#include <cmath>
#include <cstddef>

namespace korval {

void start_step(double s, double B, index_t n, double *P, double *D) {
  const double dn = static_cast<double>(n);
  *D = std::pow(s, dn) * ((dn * B) / s + 1.0);
  if (n < 1) return;
  const double h = dn * B + s;
  const double off = (-B) / (h * s);
  // For s = 2, B = 1, n = 2: h = 4, off = -1/8, diag = 3/8 and D = 8.
  const double diag = (1.0 / s) - B / (h * s);
  for (index_t p = 0; p < n; ++p) {
    double *row = P + p * n;
    for (index_t q = 0; q < n; ++q) row[q] = off;
    row[p] = diag;
  }
}

void group_update_literal(double *P, double *D, Grouping g, std::int32_t j, double A,
                          double sqrt_A, index_t n, double *v, double *U, double *W) {
  for (index_t k = 0; k < n; ++k) v[k] = g.label(k) == j ? sqrt_A : 0.0;
  for (index_t p = 0; p < n; ++p) {
    for (index_t q = 0; q < n; ++q) {
      double sum = 0.0;
      for (index_t r = 0; r < n; ++r) sum += (P[p * n + r] * v[r]) * v[q];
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
  // The determinant's growth factor; a label no column carries leaves t = 0 and c = 1, changing
  // nothing.
  const double c = t * A + 1.0;
  *D = *D * c;
  // P is overwritten only now because U and W both read its old values.
  for (index_t e = 0; e < n * n; ++e) P[e] = P[e] - W[e] / c;
}

}  // namespace korval

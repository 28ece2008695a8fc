// Precision matrix and determinant of the structured covariance
//
//   Sigma = s*I + B*J + A*(g_1 g_1^T + ... + g_G g_G^T)
//
// for one row variance s and one grouping. P = Sigma^-1 is held row by row (P[p*n + q]).
//
// Method: the closed-form inverse and determinant of s*I + B*J (start step), then one
// Sherman-Morrison update of P and one matrix-determinant-lemma factor on D per group, in
// ascending label order. The operation order below is part of the definition of the results:
// it is reproduced exactly by every faster path.
#ifndef KORVAL_LIKE_PRECISION_H_
#define KORVAL_LIKE_PRECISION_H_

#include <cstdint>

#include "common/offsets.h"

namespace korval {

// The labels of one grouping: column k carries label at[k * stride].
struct Grouping {
  const std::int32_t *at;
  index_t stride;
  std::int32_t label(index_t k) const { return at[k * stride]; }
};

// Start step: P = (1/s) I - B / (s (s + nB)) J and D = s^n (nB/s + 1), formed as
//   D = pow(s, n) * ((n*B)/s + 1),  h = n*B + s,
//   P[p][q] = (-B)/(h*s) off the diagonal,  P[p][p] = (1/s) - B/(h*s).
// s = 0 gives D = NaN (0 * inf) for n >= 1. Cost: n^2 stores.
void start_step(double s, double B, index_t n, double *P, double *D);

// The three values the start step writes, given pow_s_n = pow(s, n) (which depends on s alone,
// so a caller evaluating many groupings for one s forms it once).
struct StartValues {
  double D, off, diag;
};
inline StartValues start_values(double s, double B, index_t n, double pow_s_n) {
  const double dn = static_cast<double>(n);
  const double h = dn * B + s;
  return {pow_s_n * ((dn * B) / s + 1.0), (-B) / (h * s), (1.0 / s) - B / (h * s)};
}

// Literal group update for label j with group variance A (sqrt_A = sqrt(A)):
//   v = sqrt(A) g_j,  U = (P v) v^T,  W = U P  (full n^3 product),
//   t = sum of P[p][q] over p, q in the group (p outer, q inner),  c = t*A + 1,
//   D = D*c,  P = P - W/c  (elementwise).
// Every sum starts from 0.0 and runs in ascending index order. No value is checked: c = 0
// leaves infinities or NaN in P. Cost: about 2 n^3 multiply-adds. U and W are scratch of n^2
// doubles each; v[k] is formed from the labels where it is used.
void group_update_literal(double *P, double *D, Grouping g, std::int32_t j, double A,
                          double sqrt_A, index_t n, double *U, double *W);

// The columns whose label lies in 1..G, sorted by (label, column): the non-empty groups in
// ascending label order, each group's columns ascending. Returns how many there are.
index_t group_columns(Grouping g, index_t n, std::int32_t G, std::int32_t *cols);

}  // namespace korval

#endif  // KORVAL_LIKE_PRECISION_H_

/*
 * Computes normal densities and quadratic forms with plain scalar loops. For each row and
 * grouping, like has start_step set P and D to the inverse and determinant of s*I + B*J, then
 * folds in groups 1, 2, ... one at a time through group_update. Each update needs the P and D left
 * by the one before, so the order of groups affects the rounding. The final P gives the quadratic
 * form and the final D the normalisation; product shares none of this state.
 */
#include "reference.h"

#include <cmath>

namespace ref {

// With n = 2, s = 1, B = 1, D is 1 * (2 + 1) = 3 and P has 2/3 on the diagonal and -1/3 off it.
// For n = 0, P is empty and D is 1.
void start_step(double s, double B, std::int64_t n, std::vector<double> &P, double &D) {
  D = std::pow(s, (double)n) * (((double)n * B) / s + 1);
  P.assign((std::size_t)(n * n), 0.0);
  if (n >= 1) {
    double h = (double)n * B + s;
    for (std::int64_t p = 0; p < n; p++)
      for (std::int64_t q = 0; q < n; q++)
        P[p * n + q] = p != q ? (-B) / (h * s) : (1 / s) - B / (h * s);
  }
}

void group_update(std::vector<double> &P, double &D, const std::int32_t *labels,
                  std::int64_t label_stride, std::int32_t j, double A, std::int64_t n) {
  Scratch scratch;
  group_update(P, D, labels, label_stride, j, A, n, scratch);
}

void group_update(std::vector<double> &P, double &D, const std::int32_t *labels,
                  std::int64_t label_stride, std::int32_t j, double A, std::int64_t n,
                  Scratch &scratch) {
  auto lab = [&](std::int64_t k) { return labels[k * label_stride]; };
  std::vector<double> &v = scratch.v, &U = scratch.U, &W = scratch.W;
  v.resize(n);
  U.resize(n * n);
  W.resize(n * n);
  // 1. v = sqrt(A) g_j
  for (std::int64_t k = 0; k < n; k++) v[k] = lab(k) == j ? std::sqrt(A) : 0;
  // 2. U = (P v) v^T
  for (std::int64_t p = 0; p < n; p++)
    for (std::int64_t q = 0; q < n; q++) {
      // Multiplying by v[q] inside the sum, zeros included, fixes the rounding and lets 0 * inf
      // become NaN; factoring it out could change bits.
      double sum = 0.0;
      for (std::int64_t r = 0; r < n; r++) sum = sum + (P[p * n + r] * v[r]) * v[q];
      U[p * n + q] = sum;
    }
  // 3. W = U P
  for (std::int64_t p = 0; p < n; p++)
    for (std::int64_t q = 0; q < n; q++) {
      double sum = 0.0;
      for (std::int64_t r = 0; r < n; r++) sum = sum + U[p * n + r] * P[r * n + q];
      W[p * n + q] = sum;
    }
  // 4. group sum
  double t = 0.0;
  for (std::int64_t p = 0; p < n; p++)
    for (std::int64_t q = 0; q < n; q++)
      if (lab(p) == j && lab(q) == j) t = t + P[p * n + q];
  // 5.-7.
  double c = t * A + 1;
  // t must come from P before the subtraction below. With P = I, n = 2, A = 1 and both columns in
  // the group, t = 2, c = 3 and D triples.
  D = D * c;
  for (std::int64_t p = 0; p < n; p++)
    for (std::int64_t q = 0; q < n; q++) P[p * n + q] = P[p * n + q] - W[p * n + q] / c;
}

void like(const double *data, const std::int32_t *dims, const double *rowvar,
          const double *groupvar, const double *commonvar, const std::int32_t *labels,
          const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens) {
  double A = groupvar[0], B = commonvar[0];
  std::int64_t M = ngroupings[0], n = dims[1], N = dims[0];
  std::vector<double> P;
  Scratch scratch;  // v, U and W, reused by every group update
  for (std::int64_t i = 0; i < N; i++) {
    double s = rowvar[i];
    for (std::int64_t m = 0; m < M; m++) {
      double D;
      start_step(s, B, n, P, D);
      // Labels outside 1..ngroups[m] match no j, so those columns get no group term.
      for (std::int32_t j = 1; j <= ngroups[m]; j++)
        group_update(P, D, labels + m, M, j, A, n, scratch);
      double Q = 0.0;
      for (std::int64_t p = 0; p < n; p++) {
        double a = 0.0;
        for (std::int64_t q = 0; q < n; q++) a = a + data[i + q * N] * P[q * n + p];
        a = a * data[i + p * N];
        Q = Q + a;
      }
      dens[i + m * N] = std::exp(-0.5 * Q) / (std::sqrt(D) * std::pow(2.5066282731988805, (double)n));
    }
  }
}

void product(const double *data, const std::int32_t *dims, const double *mats, double *forms) {
  std::int64_t N = dims[0], d = dims[1], K = dims[2];
  for (std::int64_t k = 0; k < K; k++)
    for (std::int64_t i = 0; i < N; i++) {
      double sum = 0.0;
      for (std::int64_t r = 0; r < d; r++) {
        double a = 0.0;
        // Matrix k is stored by columns, so this walks along its row r.
        for (std::int64_t c = 0; c < d; c++) a = a + data[i + c * N] * mats[k * d * d + r + c * d];
        a = a * data[i + r * N];
        sum = sum + a;
      }
      forms[i + k * N] = sum;
    }
}

}  // namespace ref

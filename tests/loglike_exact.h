// The log density of one (row, grouping) pair in extended precision (__float128), rounded to
// double once at the end: the ground truth that loglike is held to.
#ifndef KORVAL_TESTS_LOGLIKE_EXACT_H_
#define KORVAL_TESTS_LOGLIKE_EXACT_H_

#include <cstdint>

// The natural log of the zero-mean normal density of the row x[0], x[x_stride], ...,
// x[(n-1)*x_stride] under s*I + B*J + A*sum_j g_j g_j^T, group j being the columns k with
// labels[k*label_stride] == j, 1 <= j <= G, with the normalising constant
// 2.5066282731988805^n. NaN where loglike must give NaN (n < 0; s, A or B not finite; a
// covariance that is not positive definite; a NaN in the row), -inf for an infinite value in
// the row otherwise. Evaluated by the closed form (per-group counts, means and sums of
// squares, no cancellation between its terms), which stays exact however ill-conditioned the
// covariance; the tests hold it to the dense Cholesky evaluation below.
double loglike_exact(const double *x, std::int64_t x_stride, std::int32_t n, double s, double A,
                     double B, const std::int32_t *labels, std::int64_t label_stride,
                     std::int32_t G);

// The closed form (what loglike_exact returns) and the dense Cholesky factorisation of the
// n x n covariance (n^3 / 3 operations of __float128; NaN when a pivot is not positive, which
// rounding can cause once the condition number passes about 1e30).
double loglike_exact_dense(const double *x, std::int64_t x_stride, std::int32_t n, double s,
                           double A, double B, const std::int32_t *labels,
                           std::int64_t label_stride, std::int32_t G);
double loglike_exact_closed(const double *x, std::int64_t x_stride, std::int32_t n, double s,
                            double A, double B, const std::int32_t *labels,
                            std::int64_t label_stride, std::int32_t G);

// |got - exact| <= 1e-12 * max(1, |exact|); NaN matches NaN only, an infinity the same infinity.
bool loglike_close(double got, double exact);

#endif  // KORVAL_TESTS_LOGLIKE_EXACT_H_

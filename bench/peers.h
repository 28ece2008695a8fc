// Peer methods for the benchmarks, through single-threaded OpenBLAS: the usual way to evaluate
// the same densities and quadratic forms without this library's bit-exact operation order.
// They take the library's arguments and layouts, so every benchmark calls them on the same
// arrays as the library.
#ifndef KORVAL_BENCH_PEERS_H_
#define KORVAL_BENCH_PEERS_H_

#include <cstdint>
#include <string>

namespace korval_bench {

// Pins OpenBLAS to one thread; returns a description of the kernels it chose on this CPU
// ("core <name>; <build configuration>").
std::string openblas_setup();

// Densities (log densities) as `like` defines them, per (row, grouping) pair by a dense
// Cholesky factorisation: the lower triangle of s*I + B*J + A*sum g g^T is formed, factored by
// dpotrf, x is solved against the factor by dtrsv, and Q = |z|^2, sqrt(det) = prod L_kk. A
// covariance that is not positive definite gives NaN. Scratch n^2 + n doubles per call.
void cholesky_like(const double *data, const std::int32_t *dims, const double *rowvar,
                   const double *groupvar, const double *commonvar, const std::int32_t *labels,
                   const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens);
void cholesky_loglike(const double *data, const std::int32_t *dims, const double *rowvar,
                      const double *groupvar, const double *commonvar, const std::int32_t *labels,
                      const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens);

// Densities as `like` defines them, factoring once per grouping: for equal row variances (every
// s_i the same) the covariance of a grouping is the same for every row, so it is formed and
// factored by dpotrf once, and the rows are solved against the factor in blocks by dtrsm
// (Z = X L^-T, Q_i = |z_i|^2). With variances that differ, every pair is factored, as
// cholesky_like does. Scratch n^2 doubles and a block of rows per call.
void cholesky_like_per_grouping(const double *data, const std::int32_t *dims,
                                const double *rowvar, const double *groupvar,
                                const double *commonvar, const std::int32_t *labels,
                                const std::int32_t *ngroupings, const std::int32_t *ngroups,
                                double *dens);

// Quadratic forms as `product` defines them, by dgemm: for a block of rows, Y = X [M_0 ... M_K-1]
// in one call (the stack of matrices is already the d x Kd matrix that dgemm wants), then
// form(i, k) = sum_c Y(i, k*d + c) X(i, c). Row blocks keep Y within the L2 cache.
void dgemm_product(const double *data, const std::int32_t *dims, const double *mats, double *forms);

}  // namespace korval_bench

#endif  // KORVAL_BENCH_PEERS_H_

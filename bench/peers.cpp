/*
 * Evaluates the benchmark's densities and quadratic forms with OpenBLAS in place of the library's
 * kernels. The density routines first turn labels into one group row per grouping, then build a
 * covariance triangle, factor it in place, solve the data against the factor and reduce the result
 * to one number. They either repeat this for each row and grouping or, when row variances agree,
 * factor once per grouping and solve blocks of rows. The quadratic forms use one matrix
 * multiplication per block, followed by column sums. None of these routines sets the thread count,
 * so openblas_setup has to run before any timing that assumes one thread.
 */
#include "peers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

// OpenBLAS through its Fortran interface (32-bit integers), declared here so that no header of
// a particular OpenBLAS flavour is needed. The trailing lengths are the Fortran ABI's hidden
// string lengths.
extern "C" {
// Fortran takes every scalar by address, which is why callers keep sizes and constants in named
// variables. Each flag string is one character, so every hidden length is passed as 1.
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info,
             std::size_t uplo_len);
void dtrsv_(const char *uplo, const char *trans, const char *diag, const int *n, const double *a,
            const int *lda, double *x, const int *incx, std::size_t, std::size_t, std::size_t);
void dtrsm_(const char *side, const char *uplo, const char *transa, const char *diag,
            const int *m, const int *n, const double *alpha, const double *a, const int *lda,
            double *b, const int *ldb, std::size_t, std::size_t, std::size_t, std::size_t);
void dgemm_(const char *transa, const char *transb, const int *m, const int *n, const int *k,
            const double *alpha, const double *a, const int *lda, const double *b, const int *ldb,
            const double *beta, double *c, const int *ldc, std::size_t, std::size_t);
// These three are OpenBLAS's own C functions: no trailing underscore, and arguments pass by value.
void openblas_set_num_threads(int num_threads);
char *openblas_get_corename(void);
char *openblas_get_config(void);
}

namespace korval_bench {

std::string openblas_setup() {
  openblas_set_num_threads(1);
  std::string out = "core ";
  const char *core = openblas_get_corename();
  // A null core name becomes "?", while a null configuration is left out together with its
  // separator.
  out += core ? core : "?";
  const char *config = openblas_get_config();
  if (config) out += std::string("; ") + config;
  return out;
}

namespace {

// Per pair: the lower triangle of the covariance (column-major, as dpotrf reads it), its
// factor in place, and the solve of L z = x. Returns false where dpotrf finds the matrix not
// positive definite; otherwise Q = z.z and the log of sqrt(det) (or sqrt(det) itself).
// The lower triangle of the covariance of (s, grouping g) into a, column-major.
void fill_covariance(double *a, std::size_t nz, double s, double A, double B,
                     const std::int32_t *g) {
  // Only the diagonal and the entries below it are written; the upper triangle keeps whatever it
  // held, which the "L" routines never read. With s = 1.3, A = 0.7, B = 0.3 and g = {1, 1, 0}, the
  // diagonal is 2.3, 2.3, 1.6, entry (1,0) is 1.0, and (2,0) and (2,1) are 0.3. Two columns in
  // group 0 do not share A.
  for (std::size_t q = 0; q < nz; ++q) {
    double *col = &a[q * nz];
    col[q] = s + B + (g[q] != 0 ? A : 0.0);
    for (std::size_t p = q + 1; p < nz; ++p) col[p] = B + (g[p] != 0 && g[p] == g[q] ? A : 0.0);
  }
}

// The density of row i from the factor L (in a) of its covariance: z = L^-1 x, Q = z.z.
template <bool kLog>
double density_from_factor(const double *a, std::size_t nz, const double *data, std::int64_t N,
                           std::int64_t i, double *z, double norm, double log_norm) {
  const int n = static_cast<int>(nz), one = 1;
  // Row i is strided by N in data; it is gathered into z because dtrsv overwrites its right-hand
  // side with the solution.
  for (std::size_t k = 0; k < nz; ++k) z[k] = data[i + static_cast<std::int64_t>(k) * N];
  // BLAS requires a leading dimension of at least 1, so n = 0 skips the solve. Q is then 0 and the
  // determinant product 1.
  if (n > 0) dtrsv_("L", "N", "N", &n, a, &n, z, &one, 1, 1, 1);
  double Q = 0.0;
  for (std::size_t k = 0; k < nz; ++k) Q += z[k] * z[k];
  if (kLog) {
    // Summing logarithms keeps the result finite where the product of many diagonal entries would
    // overflow or underflow. The entries are positive, since callers come here only after dpotrf
    // reported success.
    double log_root_det = 0.0;
    for (std::size_t k = 0; k < nz; ++k) log_root_det += std::log(a[k * nz + k]);
    return -0.5 * Q - log_root_det - log_norm;
  }
  double root_det = 1.0;
  for (std::size_t k = 0; k < nz; ++k) root_det *= a[k * nz + k];
  return std::exp(-0.5 * Q) / (root_det * norm);
}

// Group of column k in grouping m (0: none), so the fill is one comparison per entry.
std::vector<std::int32_t> column_groups(const std::int32_t *labels, std::int64_t M,
                                        std::size_t nz, const std::int32_t *ngroups) {
  // Stored by grouping, the transpose of the labels' layout, so fill_covariance gets a contiguous
  // row of nz entries.
  std::vector<std::int32_t> group(static_cast<std::size_t>(M) * nz);
  for (std::int64_t m = 0; m < M; ++m)
    for (std::size_t k = 0; k < nz; ++k) {
      const std::int32_t j = labels[m + static_cast<std::int64_t>(k) * M];
      // Labels outside 1..ngroups[m] count as ungrouped: with ngroups[m] = 2, labels 1, 3, 2
      // become 1, 0, 2.
      group[static_cast<std::size_t>(m) * nz + k] = j >= 1 && j <= ngroups[m] ? j : 0;
    }
  return group;
}

// Shared body of the density and log-density entry points; kLog selects only the final formula, so
// both do the same factorisations and solves.
template <bool kLog>
void cholesky_pairs(const double *data, const std::int32_t *dims, const double *rowvar,
                    const double *groupvar, const double *commonvar, const std::int32_t *labels,
                    const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens) {
  const std::int64_t N = dims[0], M = ngroupings[0];
  const int n = dims[1];
  // Returns with dens untouched. n = 0 is let through and still fills every output.
  if (N <= 0 || M <= 0 || n < 0) return;
  const double A = groupvar[0], B = commonvar[0];
  const std::size_t nz = static_cast<std::size_t>(n);
  const std::vector<std::int32_t> group = column_groups(labels, M, nz, ngroups);
  std::vector<double> a(nz * nz), z(nz);
  const double norm = std::pow(2.5066282731988805, static_cast<double>(n));
  const double log_norm = static_cast<double>(n) * std::log(2.5066282731988805);
  for (std::int64_t i = 0; i < N; ++i) {
    const double s = rowvar[i];
    for (std::int64_t m = 0; m < M; ++m) {
      // Has to be redone for every pair, because dpotrf replaces the triangle with its factor and
      // s changes with the row.
      fill_covariance(a.data(), nz, s, A, B, &group[static_cast<std::size_t>(m) * nz]);
      int info = 0;
      if (n > 0) dpotrf_("L", &n, a.data(), &n, &info, 1);
      // Any nonzero info gives NaN for this pair alone; the loop goes on with the next.
      dens[i + m * N] = info != 0 ? std::numeric_limits<double>::quiet_NaN()
                                  : density_from_factor<kLog>(a.data(), nz, data, N, i, z.data(),
                                                              norm, log_norm);
    }
  }
}

}  // namespace

void cholesky_like(const double *data, const std::int32_t *dims, const double *rowvar,
                   const double *groupvar, const double *commonvar, const std::int32_t *labels,
                   const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens) {
  cholesky_pairs<false>(data, dims, rowvar, groupvar, commonvar, labels, ngroupings, ngroups, dens);
}

void cholesky_loglike(const double *data, const std::int32_t *dims, const double *rowvar,
                      const double *groupvar, const double *commonvar, const std::int32_t *labels,
                      const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens) {
  cholesky_pairs<true>(data, dims, rowvar, groupvar, commonvar, labels, ngroupings, ngroups, dens);
}

void cholesky_like_per_grouping(const double *data, const std::int32_t *dims,
                                const double *rowvar, const double *groupvar,
                                const double *commonvar, const std::int32_t *labels,
                                const std::int32_t *ngroupings, const std::int32_t *ngroups,
                                double *dens) {
  const std::int64_t N = dims[0], M = ngroupings[0];
  const int n = dims[1];
  if (N <= 0 || M <= 0 || n < 0) return;
  const double A = groupvar[0], B = commonvar[0];
  const std::size_t nz = static_cast<std::size_t>(n);
  const std::vector<std::int32_t> group = column_groups(labels, M, nz, ngroups);
  const double norm = std::pow(2.5066282731988805, static_cast<double>(n));
  const double s0 = rowvar[0];
  bool equal = true;
  // The comparison is exact and stops at the first difference. A NaN in rowvar[0] is unequal even
  // to itself, so it also leads to the pairwise path.
  for (std::int64_t i = 0; i < N && equal; ++i) equal = rowvar[i] == s0;
  // n = 0 must leave here too, since the block size below divides by n.
  if (!equal || n == 0) {
    cholesky_pairs<false>(data, dims, rowvar, groupvar, commonvar, labels, ngroupings, ngroups,
                          dens);
    return;
  }
  // Rows in blocks that keep Z in the L2 cache: Z = X L^-T by one dtrsm per block, then
  // Q_i = |z_i|^2.
  const std::int64_t block = std::min<std::int64_t>(N, std::max<std::int64_t>(64, (1 << 15) / n));
  std::vector<double> a(nz * nz), z(static_cast<std::size_t>(block) * nz);
  const double one = 1.0;
  for (std::int64_t m = 0; m < M; ++m) {
    fill_covariance(a.data(), nz, s0, A, B, &group[static_cast<std::size_t>(m) * nz]);
    int info = 0;
    dpotrf_("L", &n, a.data(), &n, &info, 1);
    // Computed once per grouping and used only when info is 0, as the failure branch below writes
    // NaN to every row of the grouping.
    double root_det = 1.0;
    for (std::size_t k = 0; k < nz; ++k) root_det *= a[k * nz + k];
    for (std::int64_t i0 = 0; i0 < N; i0 += block) {
      const int rows = static_cast<int>(std::min(block, N - i0));
      if (info != 0) {
        for (int r = 0; r < rows; ++r) dens[i0 + r + m * N] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      // Packs the block with leading dimension rows, not block, so a shorter last block stays
      // contiguous. The copy is also needed because dtrsm overwrites its right-hand side, and data
      // must survive for the next grouping.
      for (std::size_t k = 0; k < nz; ++k)
        std::copy(data + i0 + static_cast<std::int64_t>(k) * N,
                  data + i0 + static_cast<std::int64_t>(k) * N + rows, z.begin() + static_cast<std::ptrdiff_t>(k) * rows);
      // Solves Z L^T = X from the right, so each row of Z is the z that dtrsv would give for that
      // row alone.
      dtrsm_("R", "L", "T", "N", &rows, &n, &one, a.data(), &n, z.data(), &rows, 1, 1, 1, 1);
      for (int r = 0; r < rows; ++r) {
        double Q = 0.0;
        for (std::size_t k = 0; k < nz; ++k) {
          const double v = z[static_cast<std::size_t>(r) + k * static_cast<std::size_t>(rows)];
          Q += v * v;
        }
        dens[i0 + r + m * N] = std::exp(-0.5 * Q) / (root_det * norm);
      }
    }
  }
}

void dgemm_product(const double *data, const std::int32_t *dims, const double *mats,
                   double *forms) {
  const std::int64_t N = dims[0];
  const int d = dims[1], K = dims[2];
  if (N <= 0 || K <= 0 || d < 0) return;
  if (d == 0) {
    // An empty sum is 0 for every form; leaving here also keeps cols nonzero for the division
    // below.
    std::fill(forms, forms + N * K, 0.0);
    return;
  }
  const int cols = K * d;
  // About 1 MiB of Y per block, at least 64 rows.
  const std::int64_t block = std::min<std::int64_t>(N, std::max(64, (1 << 17) / cols));
  std::vector<double> y(static_cast<std::size_t>(block * cols));
  const double one = 1.0, zero = 0.0;
  const int ldx = static_cast<int>(N);
  for (std::int64_t i0 = 0; i0 < N; i0 += block) {
    const int rows = static_cast<int>(std::min(block, N - i0));
    // X is read in place: data + i0 starts the block and the leading dimension stays N. A zero
    // beta makes dgemm overwrite y, so results of the previous block do not leak in.
    dgemm_("N", "N", &rows, &cols, &d, &one, data + i0, &ldx, mats, &d, &zero, y.data(), &rows, 1,
           1);
    for (int k = 0; k < K; ++k) {
      double *f = forms + i0 + static_cast<std::int64_t>(k) * N;
      std::fill(f, f + rows, 0.0);
      for (int c = 0; c < d; ++c) {
        // Matrix k owns columns k*d to k*d + d - 1 of Y, spaced by this block's rows, while X
        // keeps its stride of N.
        const double *yc = y.data() + static_cast<std::int64_t>(k * d + c) * rows;
        const double *xc = data + i0 + static_cast<std::int64_t>(c) * N;
        // Accumulates down the columns, so all three arrays are walked contiguously; f must be
        // zeroed before the first column.
        for (int i = 0; i < rows; ++i) f[i] += yc[i] * xc[i];
      }
    }
  }
}

}  // namespace korval_bench

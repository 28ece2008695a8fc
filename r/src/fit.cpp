// The package's call of the library's fit: the M x (13 + p) estimates of every grouping,
// computed in blocks of groupings on worker threads while R's thread waits in short slices and
// answers Ctrl-C (run_blocks, blocks.h).
//
// Method: a block is a run of consecutive groupings, fitted by one call of the library's fit
// on the whole data with the block's labels (copied into the worker's own buffer, g x n) and
// counts; the worker copies the block's estimates into the R matrix. fit computes every
// grouping of a call alone (its estimates do not depend on the other groupings), so every
// block size and thread count gives the bits of one call on one thread. No worker touches R;
// on an interrupt the workers stop after their current block, are joined and their buffers
// freed before R goes on unwinding, so no partial table is returned. A grouping is taken to
// cost about 40 N n (1 + p) operations (less when rows share their missing cells); by that
// model a block holds at most about 10 ms, at least four per worker where there are groupings
// enough, and within it the blocks are sized by their measured time (blocks.h).
// Special cases: a call of about 2 ms or less runs on R's thread in one library call. The
// scratch that each library call takes (see fit_scratch) is obtained and freed for every
// worker before the workers start, with fewer workers when it cannot be had for all; when it
// cannot be had for one, or when a call's estimates show that the library could not have it
// (nobs NaN, which fit writes for nothing else at n > 0), the call returns the string
// "scratch" and the R code reports it.
// Cost: the library's, plus a copy of the labels and of the estimates.
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "blocks.h"
#include "korval-r.h"
#include "korval.h"

namespace {

constexpr std::int64_t kColumns = 13;  // KORVAL_FIT_COLUMNS: the estimates before the p betas
constexpr std::int64_t kNobs = 12;     // the column of nobs

struct FitJob {
  const double *data, *design;
  const std::int32_t *labels, *ngroups;
  std::int32_t dims[3], reml;
  std::int64_t M, n, width, size;  // size: groupings per block (the last one shorter)
  double *out;                     // M x width
  std::int32_t *labels_buf;        // per worker, size x n
  double *est_buf;                 // per worker, size x width
};

// Groupings m0 .. m0 + g - 1, through the worker's buffers when they are not all of them.
void fit_block(FitJob *j, std::int64_t m0, std::int64_t g, std::int32_t *labels, double *est) {
  const std::int64_t M = j->M, n = j->n, width = j->width;
  const std::int32_t g32 = static_cast<std::int32_t>(g);
  if (g == M) {
    fit(j->data, j->dims, j->design, j->labels, &g32, j->ngroups, &j->reml, j->out);
    return;
  }
  for (std::int64_t k = 0; k < n; ++k)
    std::memcpy(labels + k * g, j->labels + m0 + k * M,
                static_cast<std::size_t>(g) * sizeof(std::int32_t));
  fit(j->data, j->dims, j->design, labels, &g32, j->ngroups + m0, &j->reml, est);
  for (std::int64_t c = 0; c < width; ++c)
    std::memcpy(j->out + m0 + c * M, est + c * g, static_cast<std::size_t>(g) * sizeof(double));
}

bool compute_block(void *ctx, int worker, std::int64_t, std::int64_t first, std::int64_t count) {
  FitJob *j = static_cast<FitJob *>(ctx);
  fit_block(j, first, count, j->labels_buf ? j->labels_buf + worker * j->size * j->n : nullptr,
            j->est_buf ? j->est_buf + worker * j->size * j->width : nullptr);
  return true;
}

void release_job(void *ctx) {
  FitJob *j = static_cast<FitJob *>(ctx);
  std::free(j->labels_buf);
  std::free(j->est_buf);
  std::free(j);
}

// The scratch of one library call, a little more than fit takes: about 80 N + 8 (p + 5) nobs
// bytes, plus terms in n and p^2 and the alignment of its pieces.
std::uint64_t fit_scratch(std::int64_t N, std::int64_t n, std::int64_t p, std::int64_t nobs) {
  const long double bytes =
      80.0L * N + 8.0L * (p + 5) * nobs + 32.0L * (n + 1) + 320.0L * (p + 1) * (p + 1) + 2048.0L;
  return bytes >= 1.8e19L ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

SEXP fail(const char *what) { return Rf_mkString(what); }

}  // namespace

// data N x n doubles (NaN a missing cell); design n x p doubles; labels M x n integers; ngroups M
// integers; reml TRUE or FALSE; threads >= 1. Returns the M x (13 + p) estimates, or a string
// naming what could not be had ("scratch", "memory", "threads"). The R code has checked
// every argument.
extern "C" SEXP korval_fit_table(SEXP data_, SEXP design_, SEXP labels_, SEXP ngroups_, SEXP reml_,
                                 SEXP threads_) {
  if (!Rf_isMatrix(data_) || TYPEOF(data_) != REALSXP || !Rf_isMatrix(design_) ||
      TYPEOF(design_) != REALSXP || !Rf_isMatrix(labels_) || TYPEOF(labels_) != INTSXP ||
      TYPEOF(ngroups_) != INTSXP)
    Rf_error(
        "korval_fit_table: data and design must be double matrices, labels an integer "
        "matrix, ngroups integers");
  const std::int64_t N = Rf_nrows(data_), n = Rf_ncols(data_), p = Rf_ncols(design_);
  const std::int64_t M = Rf_nrows(labels_);
  if (Rf_nrows(design_) != n || Rf_ncols(labels_) != n || XLENGTH(ngroups_) != M)
    Rf_error("korval_fit_table: the sizes of data, design, labels and ngroups disagree");
  const std::int64_t width = kColumns + p;
  const int reml = Rf_asLogical(reml_) == TRUE ? 1 : 0;
  int threads = Rf_asInteger(threads_);
  if (threads == NA_INTEGER || threads < 1) threads = 1;
  if (threads > 1024) threads = 1024;
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(M), static_cast<int>(width)));
  if (M == 0) {
    UNPROTECT(1);
    return result;
  }
  // Everything that can raise an R error comes before the job is made.
  SEXP cont = PROTECT(R_MakeUnwindCont());
  static const double no_design = 0.0;  // p = 0: fit does not read the design
  FitJob *j = static_cast<FitJob *>(std::calloc(1, sizeof(FitJob)));
  if (!j) {
    UNPROTECT(2);
    return fail("memory");
  }
  j->data = REAL(data_);
  j->design = p > 0 ? REAL(design_) : &no_design;
  j->labels = INTEGER(labels_);
  j->ngroups = INTEGER(ngroups_);
  j->dims[0] = static_cast<std::int32_t>(N);
  j->dims[1] = static_cast<std::int32_t>(n);
  j->dims[2] = static_cast<std::int32_t>(p);
  j->reml = reml;
  j->M = M;
  j->n = n;
  j->width = width;
  j->out = REAL(result);

  std::int64_t nobs = 0;
  for (std::int64_t e = 0; e < N * n; ++e) nobs += !std::isnan(j->data[e]);
  const double per =
      40.0 * static_cast<double>(N) * static_cast<double>(n) * static_cast<double>(1 + p);
  const double cost = (per > 1 ? per : 1) * static_cast<double>(M);
  double fits = 1e7 / (per > 1 ? per : 1);  // groupings per block of about 10 ms
  std::int64_t size =
      fits >= static_cast<double>(M) ? M : (fits < 1 ? 1 : static_cast<std::int64_t>(fits));
  const std::int64_t spread =
      (M + 4 * static_cast<std::int64_t>(threads) - 1) / (4 * static_cast<std::int64_t>(threads));
  if (threads > 1 && spread < size) size = spread > 0 ? spread : 1;
  const std::int64_t blocks = (M + size - 1) / size;
  int workers = threads;
  if (workers > blocks) workers = static_cast<int>(blocks);
  if (cost <= 2e6) {
    workers = 1;
    size = M;
  }

  const char *trouble = nullptr;
  const std::uint64_t bytes = fit_scratch(N, n, p, nobs);
  if (size == M) {  // R's thread makes the one call: its scratch is probed here
    void *probe = bytes <= static_cast<std::uint64_t>(PTRDIFF_MAX)
                      ? std::malloc(static_cast<std::size_t>(bytes))
                      : nullptr;
    if (!probe) trouble = "scratch";
    std::free(probe);
  } else {
    while (workers > 1 && !korval_r::scratch_available(bytes, workers)) workers /= 2;
    if (!korval_r::scratch_available(bytes, workers)) trouble = "scratch";
  }
  j->size = size;
  if (!trouble && size == M) {  // one library call here
    fit_block(j, 0, M, nullptr, nullptr);
    release_job(j);
  } else if (!trouble) {
    j->labels_buf = static_cast<std::int32_t *>(std::malloc(
        static_cast<std::size_t>(workers * size * (n > 0 ? n : 1)) * sizeof(std::int32_t)));
    j->est_buf = static_cast<double *>(
        std::malloc(static_cast<std::size_t>(workers * size * width) * sizeof(double)));
    if (!j->labels_buf || !j->est_buf) {
      release_job(j);
      trouble = "memory";
    } else {
      const korval_r::Blocks work = {compute_block, release_job, j, 1, M, size, workers};
      trouble = korval_r::run_blocks(work, cont);  // releases j
    }
  } else {
    release_job(j);
  }
  if (!trouble) {
    const double *est = REAL(result);
    for (std::int64_t m = 0; m < M && !trouble; ++m)
      if (std::isnan(est[m + kNobs * M])) trouble = "scratch";
  }
  UNPROTECT(2);
  return trouble ? fail(trouble) : result;
}

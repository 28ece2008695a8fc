// The package's call of the library's fit: the M x (13 + p) estimates of every grouping,
// computed in blocks of groupings on worker threads while R's thread waits in short slices and
// answers Ctrl-C (run_blocks, blocks.h).
//
// Method: the sufficient statistics of all the rows are formed once, by one call of the
// library's fit_stats (about the mean of each column's first 256 observed cells, as fit takes
// them), on R's thread; a block is a run of consecutive groupings, fitted by one call of
// fit_stats_fit on that one set (read by every worker at once; the library writes nothing to
// it) with the block's labels (copied into the worker's own buffer, g x n) and counts; the
// worker copies the block's estimates into the R matrix. The library's fit is fit_stats of all
// its rows then fit_stats_fit, and fit_stats_fit computes every grouping alone (its estimates
// do not depend on the other groupings), so every block size and thread count gives the bits
// of one call of fit on one thread. No worker touches R; on an interrupt the workers stop
// after their current block, are joined and their buffers and the set freed before R goes on
// unwinding, so no partial table is returned. A grouping is taken to cost about
// 40 (sum c^2 + (p + 1) sum c + P (p + 1)^2) operations per evaluation of the criterion, over
// the P patterns of observed cells of c cells each, and about 30 evaluations; by that model a
// block holds at most about 10 ms, at least four per worker where there are groupings enough,
// and within it the blocks are sized by their measured time (blocks.h).
// Special cases: a call of about 2 ms or less runs on R's thread in one library call. The set
// (fit_stats_length's answer, in doubles) is had once; the scratch that each call of
// fit_stats_fit takes (see fit_scratch) is obtained and freed for every worker before the
// workers start, with fewer workers when it cannot be had for all; when the set, the scratch
// of fit_stats_length or fit_stats (about (4 w + 40) N bytes, w = (n + 31) / 32), or the
// scratch of one fit cannot be had, or when a call's estimates show that the library could
// not have it (nobs NaN, which fit_stats_fit writes for nothing else from a set), the call
// returns the string "scratch" with the attribute "bytes" (the set's bytes and the scratch of
// one fit) and the R code reports it.
// Cost: the library's fit_stats once and fit_stats_fit per block, plus a copy of the labels
// and of the estimates.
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
  const double *design;
  const std::int32_t *labels, *ngroups;
  std::int32_t dims[2], reml;  // dims {n, p}, as fit_stats_fit takes them
  std::int64_t M, n, width, size;  // size: groupings per block (the last one shorter)
  double *set;                     // the sufficient statistics of all the rows (owned)
  double *out;                     // M x width
  std::int32_t *labels_buf;        // per worker, size x n
  double *est_buf;                 // per worker, size x width
};

// Groupings m0 .. m0 + g - 1, through the worker's buffers when they are not all of them.
void fit_block(FitJob *j, std::int64_t m0, std::int64_t g, std::int32_t *labels, double *est) {
  const std::int64_t M = j->M, n = j->n, width = j->width;
  const std::int32_t g32 = static_cast<std::int32_t>(g);
  if (g == M) {
    fit_stats_fit(j->set, j->dims, j->design, j->labels, &g32, j->ngroups, &j->reml, j->out);
    return;
  }
  for (std::int64_t k = 0; k < n; ++k)
    std::memcpy(labels + k * g, j->labels + m0 + k * M,
                static_cast<std::size_t>(g) * sizeof(std::int32_t));
  fit_stats_fit(j->set, j->dims, j->design, labels, &g32, j->ngroups + m0, &j->reml, est);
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
  std::free(j->set);
  std::free(j);
}

// The patterns of a set (its header and records as include/korval.h lays them out): P, and
// over them the sums of c, c^2 and c (c + 1) / 2, c the observed cells of each.
struct Shape {
  long double P = 0, c = 0, c2 = 0, s = 0;
};

Shape set_shape(const double *set, std::int64_t n) {
  Shape sh;
  const double P = set[5];
  const double *at = set + 8 + n;
  for (double r = 0; r < P; ++r) {
    const long double c = at[2];
    sh.P += 1, sh.c += c, sh.c2 += c * c, sh.s += c * (c + 1) / 2;
    at += static_cast<std::int64_t>(at[0]);
  }
  return sh;
}

// The scratch of one call of fit_stats_fit on a set of that shape, as the library lays it
// out (src/fit/fit.cpp: a block for every piece, each rounded up to 64 bytes): a record of 64
// bytes per pattern; 32 per cell of a pattern and 16 per product (the set's sums centred),
// 8 c^2 and 8 (p + 3) per cell for each grouping's parts; terms in n and p^2; and a little more
// for the pieces' alignment.
std::uint64_t fit_scratch(const Shape &sh, std::int64_t n, std::int64_t p) {
  const long double q = p + 1.0L, np1 = n + 1.0L;
  const long double eval = q * q + 2.0L * p + 1.0L * p * p;
  const long double bytes = 64.0L * sh.P + 32.0L * sh.c + 16.0L * sh.s + 8.0L * sh.c2 +
                            8.0L * (p + 3) * sh.c + 60.0L * n + 16.0L * (p * p + p + 1) +
                            8.0L * (np1 + p) + 16.0L * (np1 * np1 + np1) + 8.0L * np1 +
                            160.0L * eval + 8.0L * p + 64.0L * 24 + 1024.0L;
  return bytes >= 1.8e19L ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

SEXP fail(const char *what) { return Rf_mkString(what); }

// "scratch", with the bytes of the set and of the scratch of one fit.
SEXP fail_scratch(double set_bytes, double fit_bytes) {
  SEXP r = PROTECT(Rf_mkString("scratch"));
  SEXP b = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(b)[0] = set_bytes;
  REAL(b)[1] = fit_bytes;
  Rf_setAttrib(r, Rf_install("bytes"), b);
  UNPROTECT(2);
  return r;
}

}  // namespace

// data N x n doubles (NaN a missing cell); design n x p doubles; labels M x n integers; ngroups M
// integers; reml TRUE or FALSE; threads >= 1. Returns the M x (13 + p) estimates, or a string
// naming what could not be had ("scratch", with the attribute "bytes"; "memory", "threads").
// The R code has checked every argument.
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
  SEXP scratch_fail = PROTECT(fail_scratch(NA_REAL, NA_REAL));
  static const double no_design = 0.0;  // p = 0: fit_stats_fit does not read the design
  FitJob *j = static_cast<FitJob *>(std::calloc(1, sizeof(FitJob)));
  if (!j) {
    UNPROTECT(3);
    return fail("memory");
  }
  j->design = p > 0 ? REAL(design_) : &no_design;
  j->labels = INTEGER(labels_);
  j->ngroups = INTEGER(ngroups_);
  j->dims[0] = static_cast<std::int32_t>(n);
  j->dims[1] = static_cast<std::int32_t>(p);
  j->reml = reml;
  j->M = M;
  j->n = n;
  j->width = width;
  j->out = REAL(result);

  // The set of all the rows, once.
  const double *data = REAL(data_);
  const std::int32_t data_dims[2] = {static_cast<std::int32_t>(N), static_cast<std::int32_t>(n)};
  double length = 0;
  fit_stats_length(data, data_dims, &length);
  const double set_bytes = 8.0 * length;
  REAL(Rf_getAttrib(scratch_fail, Rf_install("bytes")))[0] = set_bytes;
  if (!(length >= 1) || set_bytes > static_cast<double>(PTRDIFF_MAX)) {
    release_job(j);
    UNPROTECT(3);
    return scratch_fail;
  }
  j->set = static_cast<double *>(std::malloc(static_cast<std::size_t>(length) * sizeof(double)));
  if (j->set) fit_stats(data, data_dims, nullptr, j->set);
  if (!j->set || std::isnan(j->set[0])) {
    release_job(j);
    UNPROTECT(3);
    return scratch_fail;
  }
  const Shape sh = set_shape(j->set, n);
  const std::uint64_t bytes = fit_scratch(sh, n, p);
  REAL(Rf_getAttrib(scratch_fail, Rf_install("bytes")))[1] = static_cast<double>(bytes);

  const double q = static_cast<double>(p + 1);
  const double per = 30.0 * 40.0 *
                     static_cast<double>(sh.c2 + q * sh.c + sh.P * q * q + q * q * q);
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
  UNPROTECT(3);
  if (trouble && std::strcmp(trouble, "scratch") == 0) return scratch_fail;
  return trouble ? fail(trouble) : result;
}

// One pass over the data (N x n doubles; a vector is one column) for fit's checks: c(the first cell, in column-major
// order from 1, that is neither finite nor NA/NaN, or 0; the observed cells; then per column
// 1 when it has an observed cell, else 0). R's checks take several passes and as many logical
// copies of the data.
extern "C" SEXP korval_fit_scan(SEXP data_) {
  if (TYPEOF(data_) != REALSXP) Rf_error("korval_fit_scan: data must be doubles");
  const std::int64_t N = Rf_isMatrix(data_) ? Rf_nrows(data_) : XLENGTH(data_);
  const std::int64_t n = Rf_isMatrix(data_) ? Rf_ncols(data_) : 1;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2 + n));
  double *o = REAL(out);
  const double *x = REAL(data_);
  double bad = 0, observed = 0;
  std::int64_t since = 0;  // cells since Ctrl-C was last looked for
  for (std::int64_t k = 0; k < n; ++k) {
    if ((since += N) >= (std::int64_t{1} << 24)) {
      R_CheckUserInterrupt();  // (nothing to free: out is R's)
      since = 0;
    }
    const double *col = x + k * N;
    std::int64_t seen = 0, finite = 0;
    for (std::int64_t i = 0; i < N; ++i) {
      const double v = col[i];
      seen += v == v;
      finite += std::isfinite(v);
    }
    if (seen != finite && bad == 0) {
      for (std::int64_t i = 0; i < N; ++i)
        if (std::isinf(col[i])) {
          bad = static_cast<double>(k * N + i + 1);
          break;
        }
    }
    observed += static_cast<double>(seen);
    o[2 + k] = seen > 0 ? 1 : 0;
  }
  o[0] = bad;
  o[1] = observed;
  UNPROTECT(1);
  return out;
}

// The package's call of the library's fit_stats_confint: lme4's profile-likelihood intervals of
// one grouping, every end computed alone on worker threads while R's thread waits in short
// slices and answers Ctrl-C (run_blocks, blocks.h).
//
// Method: the sufficient statistics of all the rows are formed once on R's thread (the
// library's fit_stats, about its own origin, as fit takes them); a unit of work is one end
// (lower or upper, of sqrt(s), sqrt(A), sqrt(B) or a fixed effect), one library call with
// dims {n, p, e, 1} writing its element of the result. The library computes each end alone,
// so every thread count gives the bits of one call for all of them. On an interrupt the
// workers stop after their current end, are joined and the set freed before R unwinds.
// Special cases: a call of little work (the cost model below) runs on R's thread in one library
// call. The set or its scratch that cannot be had returns "scratch"; workers' memory
// "memory", threads "threads" (run_blocks). An end the library could not have the scratch for
// is NaN, as is one whose profile does not reach the cut-off: the R code says so.
// Cost: the library's fit_stats once, then per end a fit and about 30 profile points.
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "blocks.h"
#include "korval-r.h"
#include "korval.h"

namespace {

struct ConfintJob {
  double *set;  // owned
  const double *design;
  const std::int32_t *labels;
  std::int32_t n, p, G;
  double level;
  double *out;  // 2 (3 + p) ends
};

void ends(const ConfintJob *j, std::int64_t first, std::int64_t count) {
  const std::int32_t dims[4] = {j->n, j->p, static_cast<std::int32_t>(first),
                                static_cast<std::int32_t>(count)};
  const std::int32_t one = 1;
  fit_stats_confint(j->set, dims, j->design, j->labels, &one, &j->G, &j->level, j->out + first);
}

bool compute_end(void *ctx, int, std::int64_t, std::int64_t first, std::int64_t count) {
  ends(static_cast<ConfintJob *>(ctx), first, count);
  return true;
}

void release_job(void *ctx) {
  ConfintJob *j = static_cast<ConfintJob *>(ctx);
  std::free(j->set);
  std::free(j);
}

}  // namespace

// data N x n doubles (NaN a missing cell); design n x p doubles; labels n integers (0 ungrouped);
// level in (0, 1); threads >= 1. Returns the 2 (3 + p) ends (lower, upper of sqrt(s), sqrt(A),
// sqrt(B), beta_1 .. beta_p), or a string naming what could not be had ("scratch", "memory",
// "threads"). The R code has checked every argument.
extern "C" SEXP korval_confint_table(SEXP data_, SEXP design_, SEXP labels_, SEXP level_,
                                     SEXP threads_) {
  if (!Rf_isMatrix(data_) || TYPEOF(data_) != REALSXP || !Rf_isMatrix(design_) ||
      TYPEOF(design_) != REALSXP || TYPEOF(labels_) != INTSXP || TYPEOF(level_) != REALSXP ||
      XLENGTH(level_) != 1)
    Rf_error(
        "korval_confint_table: data and design must be double matrices, labels integers, "
        "level one double");
  const std::int64_t N = Rf_nrows(data_), n = Rf_ncols(data_), p = Rf_ncols(design_);
  if (Rf_nrows(design_) != n || XLENGTH(labels_) != n)
    Rf_error("korval_confint_table: the sizes of data, design and labels disagree");
  int threads = Rf_asInteger(threads_);
  if (threads == NA_INTEGER || threads < 1) threads = 1;
  if (threads > 1024) threads = 1024;
  const std::int64_t count = 2 * (3 + p);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, count));
  // Everything that can raise an R error comes before the job is made.
  SEXP cont = PROTECT(R_MakeUnwindCont());
  static const double no_design = 0.0;  // p = 0: the library does not read the design
  ConfintJob *j = static_cast<ConfintJob *>(std::calloc(1, sizeof(ConfintJob)));
  if (!j) {
    UNPROTECT(2);
    return Rf_mkString("memory");
  }
  j->design = p > 0 ? REAL(design_) : &no_design;
  j->labels = INTEGER(labels_);
  j->n = static_cast<std::int32_t>(n);
  j->p = static_cast<std::int32_t>(p);
  for (std::int64_t k = 0; k < n; ++k)
    if (j->labels[k] > j->G) j->G = j->labels[k];
  j->level = REAL(level_)[0];
  j->out = REAL(result);
  const double *data = REAL(data_);
  const std::int32_t data_dims[2] = {static_cast<std::int32_t>(N), static_cast<std::int32_t>(n)};
  double length = 0;
  fit_stats_length(data, data_dims, &length);
  if (!(length >= 1) || 8.0 * length > static_cast<double>(PTRDIFF_MAX)) {
    release_job(j);
    UNPROTECT(2);
    return Rf_mkString("scratch");
  }
  j->set = static_cast<double *>(std::malloc(static_cast<std::size_t>(length) * sizeof(double)));
  if (j->set) fit_stats(data, data_dims, nullptr, j->set);
  if (!j->set || std::isnan(j->set[0])) {
    release_job(j);
    UNPROTECT(2);
    return Rf_mkString("scratch");
  }
  // The work of an end: about 300 evaluations of the criterion, each about
  // 40 (sum c^2 + (p + 1) sum c + P (p + 1)^2) operations over the P patterns of c cells.
  long double P = 0, c = 0, c2 = 0;
  const double *at = j->set + 8 + n;
  for (double r = 0; r < j->set[5]; ++r) {
    P += 1, c += at[2], c2 += static_cast<long double>(at[2]) * at[2];
    at += static_cast<std::int64_t>(at[0]);
  }
  const long double q = p + 1.0L;
  const double per_end = static_cast<double>(300.0L * 40.0L * (c2 + q * c + P * q * q + q * q * q));
  const char *trouble = nullptr;
  if (per_end * static_cast<double>(count) <= 2e6) {
    ends(j, 0, count);
    release_job(j);
  } else {
    const korval_r::Blocks work = {compute_end, release_job, j, 1, count, 1,
                                   threads < count ? threads : static_cast<int>(count)};
    trouble = korval_r::run_blocks(work, cont);  // releases j
  }
  UNPROTECT(2);
  return trouble ? Rf_mkString(trouble) : result;
}

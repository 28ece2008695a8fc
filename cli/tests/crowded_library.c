/* A stand-in for KORVAL.so in a process short of memory: a call of like or fit (or
 * fit_stats_fit) gets its scratch only when no other call runs beside it, and otherwise writes
 * NaN everywhere as the library does. Each call lasts a few milliseconds, so that calls on
 * several threads meet. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdatomic.h>
#include <stdint.h>
#include <time.h>

static atomic_int running;

/* Whether the call ran alone. */
static int alone(void) {
  const int before = atomic_fetch_add(&running, 1);
  const struct timespec pause = {0, 3000000};
  nanosleep(&pause, 0);
  const int during = atomic_load(&running);
  atomic_fetch_sub(&running, 1);
  return before == 0 && during == 1;
}

void like(const double *data, const int32_t *dims, const double *rowvar, const double *groupvar,
          const double *commonvar, const int32_t *labels, const int32_t *ngroupings,
          const int32_t *ngroups, double *dens) {
  (void)data, (void)rowvar, (void)groupvar, (void)commonvar, (void)labels, (void)ngroups;
  const double v = alone() ? 0.25 : NAN;
  for (int64_t e = 0; e < (int64_t)dims[0] * ngroupings[0]; ++e) dens[e] = v;
}

void fit(const double *data, const int32_t *dims, const double *design, const int32_t *labels,
         const int32_t *ngroupings, const int32_t *ngroups, const int32_t *reml,
         double *estimates) {
  (void)data, (void)design, (void)labels, (void)ngroups, (void)reml;
  const int64_t M = ngroupings[0];
  const int ok = alone();
  for (int64_t e = 0; e < M * (13 + dims[2]); ++e) estimates[e] = ok ? 0.25 : NAN;
  if (ok)
    for (int64_t m = 0; m < M; ++m) {
      estimates[m + 10 * M] = 1.0; /* converged */
      estimates[m + 12 * M] = (double)dims[0] * dims[1]; /* nobs */
    }
}

/* The statistics routines, enough for the command's fit: a set is the header alone, its rows
 * at [3] and observed cells at [4], no pattern. */
void fit_stats_length(const double *data, const int32_t *dims, double *length) {
  (void)data;
  length[0] = 8.0 + dims[1];
}

void fit_stats(const double *data, const int32_t *dims, const double *origin, double *stats) {
  const int64_t N = dims[0], n = dims[1];
  double cells = 0;
  for (int64_t e = 0; e < N * n; ++e) cells += !isnan(data[e]);
  stats[0] = 1263686483.0, stats[1] = 8.0 + n, stats[2] = n, stats[3] = N, stats[4] = cells;
  stats[5] = stats[6] = stats[7] = 0;
  for (int64_t k = 0; k < n; ++k) stats[8 + k] = origin ? origin[k] : 0;
}

void fit_stats_add_length(const double *a, const double *b, double *length) {
  (void)b;
  length[0] = a[1];
}

void fit_stats_add(const double *a, const double *b, double *sum) {
  const double rows = a[3] + b[3], cells = a[4] + b[4];
  for (int64_t e = 0; e < (int64_t)a[1]; ++e) sum[e] = a[e];
  sum[3] = rows, sum[4] = cells;
}

void fit_stats_fit(const double *stats, const int32_t *dims, const double *design,
                   const int32_t *labels, const int32_t *ngroupings, const int32_t *ngroups,
                   const int32_t *reml, double *estimates) {
  (void)design, (void)labels, (void)ngroups, (void)reml;
  const int64_t M = ngroupings[0];
  const int ok = alone();
  for (int64_t e = 0; e < M * (13 + dims[1]); ++e) estimates[e] = ok ? 0.25 : NAN;
  if (ok)
    for (int64_t m = 0; m < M; ++m) {
      estimates[m + 10 * M] = 1.0; /* converged */
      estimates[m + 12 * M] = stats[4]; /* nobs */
    }
}

#ifndef KORVAL_WITHOUT_CHECK
/* Every pair fine, as a library's check says of ordinary variances. */
void check(const int32_t *dims, const double *rowvar, const double *groupvar,
           const double *commonvar, const int32_t *labels, const int32_t *ngroupings,
           const int32_t *ngroups, int32_t *status) {
  (void)rowvar, (void)groupvar, (void)commonvar, (void)labels, (void)ngroups;
  for (int64_t e = 0; e < (int64_t)dims[0] * ngroupings[0]; ++e) status[e] = 0;
}
#endif

/* A stand-in for KORVAL.so in a process short of memory: a call of like or fit gets its
 * scratch only when no other call runs beside it, and otherwise writes NaN everywhere as the
 * library does. Each call lasts a few milliseconds, so that calls on several threads meet. */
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

#ifndef KORVAL_WITHOUT_CHECK
/* Every pair fine, as a library's check says of ordinary variances. */
void check(const int32_t *dims, const double *rowvar, const double *groupvar,
           const double *commonvar, const int32_t *labels, const int32_t *ngroupings,
           const int32_t *ngroups, int32_t *status) {
  (void)rowvar, (void)groupvar, (void)commonvar, (void)labels, (void)ngroups;
  for (int64_t e = 0; e < (int64_t)dims[0] * ngroupings[0]; ++e) status[e] = 0;
}
#endif

/* A stand-in for KORVAL.so whose like behaves as when its scratch cannot be had: every element
 * of the table NaN. */
#include <math.h>
#include <stdint.h>

void like(const double *data, const int32_t *dims, const double *rowvar, const double *groupvar,
          const double *commonvar, const int32_t *labels, const int32_t *ngroupings,
          const int32_t *ngroups, double *dens) {
  (void)data, (void)rowvar, (void)groupvar, (void)commonvar, (void)labels, (void)ngroups;
  for (int64_t e = 0; e < (int64_t)dims[0] * ngroupings[0]; ++e) dens[e] = NAN;
}

/* And whose fit behaves alike: every element of the estimates NaN. */
void fit(const double *data, const int32_t *dims, const double *design, const int32_t *labels,
         const int32_t *ngroupings, const int32_t *ngroups, const int32_t *reml,
         double *estimates) {
  (void)data, (void)design, (void)labels, (void)ngroups, (void)reml;
  for (int64_t e = 0; e < (int64_t)ngroupings[0] * (13 + dims[2]); ++e) estimates[e] = NAN;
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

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

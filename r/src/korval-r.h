// The package's .Call entry points (registered in init.cpp).
#ifndef KORVAL_R_H_
#define KORVAL_R_H_

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

// Failure to get memory or threads comes back as a string, not an R error, so test the result's
// type.
SEXP korval_table(SEXP kind, SEXP data, SEXP rowvar, SEXP A, SEXP B, SEXP labels, SEXP ngroups,
                  SEXP mats, SEXP cols, SEXP threads, SEXP distinct);
SEXP korval_fit_table(SEXP data, SEXP design, SEXP labels, SEXP ngroups, SEXP reml,
                      SEXP threads);
SEXP korval_fit_scan(SEXP data);
// `most` is checked before the units x cells matrix is allocated.
SEXP korval_lmm_wide(SEXP unit, SEXP cols, SEXP y, SEXP most);
// Counts the affinity mask: pinned to 2 of 8 cores gives 2.
SEXP korval_cores(void);
SEXP korval_check(SEXP rowvar, SEXP A, SEXP B, SEXP labels, SEXP ngroups, SEXP threads);
// With p = 2 design columns the result holds 2 (3 + 2) = 10 ends.
SEXP korval_confint_table(SEXP data, SEXP design, SEXP labels, SEXP level, SEXP threads);

#ifdef __cplusplus
}
#endif

#endif  // KORVAL_R_H_

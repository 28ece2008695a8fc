// Registers the package's native routines, so that R finds them by their registered names
// only: the library's routines for .C, the package's glue for .Call. One line per routine.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "korval.h"
#include "korval-r.h"

#define KORVAL_C(name, nargs) {#name, reinterpret_cast<DL_FUNC>(&name), nargs, nullptr}
#define KORVAL_CALL(name, nargs) {#name, reinterpret_cast<DL_FUNC>(&name), nargs}

static const R_CMethodDef c_routines[] = {
    KORVAL_C(like, 9),
    KORVAL_C(loglike, 9),
    KORVAL_C(product, 4),
    KORVAL_C(fit, 8),
    KORVAL_C(fit_stats_length, 3),
    KORVAL_C(fit_stats, 4),
    KORVAL_C(fit_stats_add_length, 3),
    KORVAL_C(fit_stats_add, 3),
    KORVAL_C(fit_stats_fit, 8),
    KORVAL_C(fit_stats_profile, 10),
    KORVAL_C(fit_stats_confint, 8),
    KORVAL_C(fit_stats_design_length, 3),
    KORVAL_C(fit_stats_design, 5),
    KORVAL_C(fit_stats_design_add_length, 3),
    KORVAL_C(fit_stats_design_add, 3),
    KORVAL_C(fit_stats_design_fit, 7),
    KORVAL_C(fit_effects, 10),
    {nullptr, nullptr, 0, nullptr}};

static const R_CallMethodDef call_routines[] = {
    KORVAL_CALL(korval_table, 11),
    KORVAL_CALL(korval_fit_table, 6),
    KORVAL_CALL(korval_fit_scan, 1),
    KORVAL_CALL(korval_lmm_wide, 4),
    KORVAL_CALL(korval_cores, 0),
    KORVAL_CALL(korval_check, 6),
    KORVAL_CALL(korval_confint_table, 5),
    {nullptr, nullptr, 0}};

extern "C" attribute_visible void R_init_korval(DllInfo *dll) {
  R_registerRoutines(dll, c_routines, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

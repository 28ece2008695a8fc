// The library's check on the arguments of a like or loglike call: one status per (row,
// grouping), decided by the library alone (see korval.h), with the count of each status.
#include <R.h>
#include <Rinternals.h>

#include <cstdint>

#include "korval-r.h"
#include "korval.h"

// rowvar N doubles; A, B one double each; labels M x n integers; ngroups M integers. Returns
// the N x M integer matrix of statuses, with attribute "counts": how many pairs have status
// 0, 1, 2, 3 and 4.
extern "C" SEXP korval_check(SEXP rowvar, SEXP A_, SEXP B_, SEXP labels, SEXP ngroups) {
  const int N = Rf_length(rowvar), M = Rf_nrows(labels), n = Rf_ncols(labels);
  const std::int32_t dims[2] = {N, n};
  const double A = Rf_asReal(A_), B = Rf_asReal(B_);
  const std::int32_t ngroupings = M;
  SEXP status = PROTECT(Rf_allocMatrix(INTSXP, N, M));
  SEXP counts = PROTECT(Rf_allocVector(INTSXP, 5));
  int *out = INTEGER(status), *count = INTEGER(counts);
  check(dims, REAL(rowvar), &A, &B, INTEGER(labels), &ngroupings, INTEGER(ngroups), out);
  for (int c = 0; c < 5; ++c) count[c] = 0;
  const R_xlen_t cells = XLENGTH(status);
  for (R_xlen_t e = 0; e < cells; ++e) {
    if (out[e] >= 0 && out[e] < 5) ++count[out[e]];
  }
  Rf_setAttrib(status, Rf_install("counts"), counts);
  UNPROTECT(2);
  return status;
}

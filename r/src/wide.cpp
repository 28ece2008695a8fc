// lmm()'s wide form of long data: the unit of each observation numbered by first appearance,
// its cell (the distinct combination of the cell-defining codes and its replicate within the
// unit, numbered by first appearance), the first observation of each cell and the units x
// cells matrix of the response.
//
// Method: the codes of the cell-defining variables are combined one variable at a time into one
// code per observation, numbered by first appearance (a table of K x (m + 1) entries for K
// codes so far and a variable of codes 1..m, a hash map when that table would be large; no
// change when the variable is constant within each code so far, as a factor of the cells is); the
// observations are sorted by unit (a counting sort, stable), and within a unit each
// observation's replicate is the count of its code so far; a code's cells are its replicates
// 1..(the most in any unit), so there are as many cells as the sum of those maxima, and the
// cells are numbered by the first observation of each (code, replicate).
// Cost: O(N) per variable plus O(N + U + K) and the U x n matrix; the R code it replaces took
// tens of passes (match, unique, order, rle) over the observations.
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "korval-r.h"

namespace {

// Codes 1..m (no NA: the R code drops incomplete observations) combined into key, which holds
// codes 1..K by first appearance and is updated in place; returns the new K.
std::int64_t combine(std::vector<std::int32_t> &key, std::int64_t K, const int *c,
                     std::int64_t m) {
  const std::int64_t N = static_cast<std::int64_t>(key.size());
  // A variable constant within each code so far (the usual case: a factor of the cells)
  // changes no code.
  {
    std::vector<std::int32_t> value(static_cast<std::size_t>(K) + 1, 0);
    std::int64_t i = 0;
    for (; i < N; ++i) {
      std::int32_t &v = value[static_cast<std::size_t>(key[i])];
      if (v == 0) v = c[i];
      else if (v != c[i]) break;
    }
    if (i == N) return K;
  }
  std::int32_t next = 0;
  const std::int64_t slots = K * (m + 1);
  if (slots <= 4 * N + 4096) {
    std::vector<std::int32_t> table(static_cast<std::size_t>(slots), 0);
    for (std::int64_t i = 0; i < N; ++i) {
      std::int32_t &t = table[static_cast<std::size_t>((key[i] - 1) * (m + 1) + c[i])];
      if (t == 0) t = ++next;
      key[i] = t;
    }
  } else {
    std::unordered_map<std::int64_t, std::int32_t> table;
    table.reserve(static_cast<std::size_t>(N < 1024 ? N : 1024));
    for (std::int64_t i = 0; i < N; ++i) {
      auto it = table.emplace((key[i] - 1) * (m + 1) + c[i], next + 1).first;
      if (it->second == next + 1) ++next;
      key[i] = it->second;
    }
  }
  return next;
}

}  // namespace

// unit: N positive integer codes (any injective coding); cols: a list of N positive integer
// codes each (1..max, no NA); y: N doubles; most: the largest number of cells allowed. Returns
// list(unit = codes 1..U by first appearance, levels = the given code of each unit, cell = the
// cell of each observation, first = the first observation of each cell, Y = U x n), or, when
// the cells exceed `most`, their number (a double). The R code has checked every argument.
extern "C" SEXP korval_lmm_wide(SEXP unit_, SEXP cols_, SEXP y_, SEXP most_) {
  if (TYPEOF(unit_) != INTSXP || TYPEOF(cols_) != VECSXP || TYPEOF(y_) != REALSXP)
    Rf_error("korval_lmm_wide: unit must be integers, cols a list, y doubles");
  const std::int64_t N = XLENGTH(unit_);
  if (XLENGTH(y_) != N) Rf_error("korval_lmm_wide: unit and y differ in length");
  if (N > 2147483647) Rf_error("lmm: at most 2147483647 observations (.Machine$integer.max)");
  const double most = Rf_asReal(most_);
  const int *unit = INTEGER(unit_);
  int umax = 0;
  for (std::int64_t i = 0; i < N; ++i) {
    if (unit[i] < 1) Rf_error("korval_lmm_wide: unit codes must be positive");
    if (unit[i] > umax) umax = unit[i];
  }
  // The units by first appearance.
  // The outputs of N values are written in place (fresh memory is dear to write).
  SEXP uo = PROTECT(Rf_allocVector(INTSXP, N));
  SEXP co = PROTECT(Rf_allocVector(INTSXP, N));
  std::vector<std::int32_t> ucode(static_cast<std::size_t>(umax) + 1, 0), uorig;
  int *u = INTEGER(uo);
  for (std::int64_t i = 0; i < N; ++i) {
    std::int32_t &t = ucode[static_cast<std::size_t>(unit[i])];
    if (t == 0) {
      uorig.push_back(unit[i]);
      t = static_cast<std::int32_t>(uorig.size());
    }
    u[i] = t;
  }
  const std::int64_t U = static_cast<std::int64_t>(uorig.size());
  // The cell-defining codes, combined.
  std::vector<std::int32_t> key(static_cast<std::size_t>(N), 1);
  std::int64_t K = N > 0 ? 1 : 0;
  for (R_xlen_t k = 0; k < XLENGTH(cols_); ++k) {
    SEXP c = VECTOR_ELT(cols_, k);
    if (TYPEOF(c) != INTSXP || XLENGTH(c) != N)
      Rf_error("korval_lmm_wide: each of cols must be N integers");
    const int *cv = INTEGER(c);
    int lo = 1, m = 0;
    for (std::int64_t i = 0; i < N; ++i) {
      lo = cv[i] < lo ? cv[i] : lo;
      m = cv[i] > m ? cv[i] : m;
    }
    if (lo < 1) Rf_error("korval_lmm_wide: codes must be positive");
    K = combine(key, K, cv, m);
  }
  // The observations by unit (stable), and each one's replicate within its unit.
  std::vector<std::int32_t> start(static_cast<std::size_t>(U) + 1, 0);
  for (std::int64_t i = 0; i < N; ++i) ++start[static_cast<std::size_t>(u[i])];
  for (std::int64_t j = 0; j < U; ++j) start[j + 1] += start[j];
  std::vector<std::int32_t> order(static_cast<std::size_t>(N)), at(start.begin(), start.end() - 1);
  for (std::int64_t i = 0; i < N; ++i) order[static_cast<std::size_t>(at[u[i] - 1]++)] = i;
  std::vector<std::int32_t> rep(static_cast<std::size_t>(N)), count(static_cast<std::size_t>(K) + 1, 0),
      most_rep(static_cast<std::size_t>(K) + 1, 0);
  for (std::int64_t j = 0; j < U; ++j) {
    for (std::int64_t q = start[j]; q < start[j + 1]; ++q) {
      const std::int64_t i = order[q];
      const std::int32_t r = ++count[key[i]];
      rep[i] = r;
      if (r > most_rep[key[i]]) most_rep[key[i]] = r;
    }
    for (std::int64_t q = start[j]; q < start[j + 1]; ++q) count[key[order[q]]] = 0;
  }
  // A code's cells are its replicates 1..most_rep: offsets into one table of them.
  std::vector<std::int64_t> offset(static_cast<std::size_t>(K) + 1, 0);
  for (std::int64_t k = 1; k <= K; ++k) offset[k] = offset[k - 1] + most_rep[k];
  const std::int64_t n = K > 0 ? offset[K - 1] + most_rep[K] : 0;
  if (static_cast<double>(n) > most) {
    UNPROTECT(2);
    return Rf_ScalarReal(static_cast<double>(n));
  }
  std::vector<std::int32_t> cellof(static_cast<std::size_t>(n), 0);
  const char *names[] = {"unit", "levels", "cell", "first", "Y", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, uo);
  SEXP lv = SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, U));
  SET_VECTOR_ELT(out, 2, co);
  SEXP fo = SET_VECTOR_ELT(out, 3, Rf_allocVector(INTSXP, n));
  SEXP Yo = SET_VECTOR_ELT(out, 4, Rf_allocMatrix(REALSXP, static_cast<int>(U), static_cast<int>(n)));
  int *cell = INTEGER(co), *first = INTEGER(fo);
  std::int32_t cells = 0;
  for (std::int64_t i = 0; i < N; ++i) {
    std::int32_t &c = cellof[static_cast<std::size_t>(offset[key[i] - 1] + rep[i] - 1)];
    if (c == 0) {
      c = ++cells;
      first[c - 1] = static_cast<int>(i + 1);
    }
    cell[i] = c;
  }
  for (std::int64_t j = 0; j < U; ++j) INTEGER(lv)[j] = uorig[j];
  double *Y = REAL(Yo);
  const double *y = REAL(y_);
  for (std::int64_t k = 0; k < U * n; ++k) Y[k] = NA_REAL;
  for (std::int64_t i = 0; i < N; ++i) Y[(u[i] - 1) + U * (cell[i] - 1)] = y[i];
  UNPROTECT(3);
  return out;
}

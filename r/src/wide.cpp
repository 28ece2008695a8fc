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
// Every buffer is an R vector, protected, so that an R error or Ctrl-C (checked every 2^20
// observations of each pass) leaves nothing behind.
// Cost: O(N) per variable plus O(N + U + K) and the U x n matrix; the R code it replaces took
// tens of passes (match, unique, order, rle) over the observations.
#include <R.h>
#include <Rinternals.h>

#include <cstdint>

#include "korval-r.h"

namespace {

constexpr std::int64_t kCheck = (1 << 20) - 1;  // Ctrl-C is looked for every 2^20 steps

inline void poll(std::int64_t i) {
  if ((i & kCheck) == kCheck) R_CheckUserInterrupt();
}

// R vectors as scratch: held in one protected list, freed by R however the call ends.
struct Scratch {
  SEXP list;
  R_xlen_t used = 0;
  int *ints(std::int64_t n, int fill) {
    SEXP v = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n));
    SET_VECTOR_ELT(list, used++, v);
    int *p = INTEGER(v);
    for (std::int64_t k = 0; k < n; ++k) p[k] = fill;
    return p;
  }
};

// Codes 1..m combined into key (N codes 1..K by first appearance, updated in place); returns
// the new K.
std::int64_t combine(Scratch &s, int *key, std::int64_t N, std::int64_t K, const int *c,
                     std::int64_t m) {
  // A variable constant within each code so far (the usual case: a factor of the cells)
  // changes no code.
  {
    int *value = s.ints(K + 1, 0);
    std::int64_t i = 0;
    for (; i < N; ++i) {
      poll(i);
      int &v = value[key[i]];
      if (v == 0) v = c[i];
      else if (v != c[i]) break;
    }
    if (i == N) return K;
  }
  int next = 0;
  const std::int64_t slots = K * (m + 1);
  if (slots <= 4 * N + 4096) {
    int *table = s.ints(slots, 0);
    for (std::int64_t i = 0; i < N; ++i) {
      poll(i);
      int &t = table[(key[i] - 1) * (m + 1) + c[i]];
      if (t == 0) t = ++next;
      key[i] = t;
    }
    return next;
  }
  // Open addressing on the pair (key, c), at most N distinct, in a table of 2^b >= 2N slots.
  std::int64_t size = 1;
  while (size < 2 * N) size <<= 1;
  int *hk = s.ints(size, 0), *hc = s.ints(size, 0), *hv = s.ints(size, 0);
  for (std::int64_t i = 0; i < N; ++i) {
    poll(i);
    const std::uint64_t h = (static_cast<std::uint64_t>(key[i]) * 0x9E3779B97F4A7C15ULL) ^
                            (static_cast<std::uint64_t>(c[i]) * 0xC2B2AE3D27D4EB4FULL);
    std::int64_t at = static_cast<std::int64_t>((h ^ (h >> 29)) & static_cast<std::uint64_t>(size - 1));
    while (hk[at] != 0 && (hk[at] != key[i] || hc[at] != c[i])) at = (at + 1) & (size - 1);
    if (hk[at] == 0) {
      hk[at] = key[i];
      hc[at] = c[i];
      hv[at] = ++next;
    }
    key[i] = hv[at];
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
  int umax = 0, ulo = 1;
  for (std::int64_t i = 0; i < N; ++i) {
    ulo = unit[i] < ulo ? unit[i] : ulo;
    umax = unit[i] > umax ? unit[i] : umax;
  }
  if (ulo < 1) Rf_error("korval_lmm_wide: unit codes must be positive");
  Scratch s;
  s.list = PROTECT(Rf_allocVector(VECSXP, 16 + 4 * XLENGTH(cols_)));
  // The outputs of N values are written in place (fresh memory is dear to write).
  SEXP uo = PROTECT(Rf_allocVector(INTSXP, N));
  SEXP co = PROTECT(Rf_allocVector(INTSXP, N));
  int *u = INTEGER(uo), *cell = INTEGER(co);
  // The units by first appearance.
  int *ucode = s.ints(static_cast<std::int64_t>(umax) + 1, 0);
  int *uorig = s.ints(N < umax ? N : umax, 0);
  std::int64_t U = 0;
  for (std::int64_t i = 0; i < N; ++i) {
    poll(i);
    int &t = ucode[unit[i]];
    if (t == 0) {
      uorig[U] = unit[i];
      t = static_cast<int>(++U);
    }
    u[i] = t;
  }
  // The cell-defining codes, combined.
  int *key = s.ints(N, 1);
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
    K = combine(s, key, N, K, cv, m);
  }
  // The observations by unit (stable), and each one's replicate within its unit.
  int *start = s.ints(U + 1, 0);
  for (std::int64_t i = 0; i < N; ++i) ++start[u[i]];
  for (std::int64_t j = 0; j < U; ++j) start[j + 1] += start[j];
  int *at = s.ints(U, 0);
  for (std::int64_t j = 0; j < U; ++j) at[j] = start[j];
  int *order = s.ints(N, 0);
  for (std::int64_t i = 0; i < N; ++i) order[at[u[i] - 1]++] = static_cast<int>(i);
  int *rep = s.ints(N, 0), *count = s.ints(K + 1, 0), *most_rep = s.ints(K + 1, 0);
  for (std::int64_t j = 0; j < U; ++j) {
    poll(j);
    for (std::int64_t q = start[j]; q < start[j + 1]; ++q) {
      const int i = order[q];
      const int r = ++count[key[i]];
      rep[i] = r;
      if (r > most_rep[key[i]]) most_rep[key[i]] = r;
    }
    for (std::int64_t q = start[j]; q < start[j + 1]; ++q) count[key[order[q]]] = 0;
  }
  // A code's cells are its replicates 1..most_rep: offsets into one table of them.
  double n_cells = 0;
  for (std::int64_t k = 1; k <= K; ++k) n_cells += most_rep[k];
  if (n_cells > most) {
    UNPROTECT(3);
    return Rf_ScalarReal(n_cells);
  }
  const std::int64_t n = static_cast<std::int64_t>(n_cells);
  int *offset = s.ints(K + 1, 0);
  for (std::int64_t k = 1; k <= K; ++k) offset[k] = offset[k - 1] + most_rep[k];
  int *cellof = s.ints(n, 0);
  const char *names[] = {"unit", "levels", "cell", "first", "Y", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, uo);
  SEXP lv = SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, U));
  SET_VECTOR_ELT(out, 2, co);
  SEXP fo = SET_VECTOR_ELT(out, 3, Rf_allocVector(INTSXP, n));
  SEXP Yo = SET_VECTOR_ELT(out, 4, Rf_allocMatrix(REALSXP, static_cast<int>(U), static_cast<int>(n)));
  int *first = INTEGER(fo);
  int cells = 0;
  for (std::int64_t i = 0; i < N; ++i) {
    int &c = cellof[offset[key[i] - 1] + rep[i] - 1];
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
  UNPROTECT(4);
  return out;
}

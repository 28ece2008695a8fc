// The library's check on the arguments of a like or loglike call: one status per (row,
// grouping), decided by the library alone (see korval.h), with the count of each status.
//
// Method: a pair's status depends on its row's variance and its grouping only, so the rows are
// split into blocks, each checked by one library call on the threads of run_blocks (blocks.h),
// while R's thread answers Ctrl-C: pairs far from the fast interval cost the library O(G) each
// (O(P) in __float128 near indefinite), seconds for 1e5 rows of 300 groups.
// Special cases: rows are checked on R's thread in chunks of up to 16384 pairs, timed, while the
// rest would take less than 2 ms at their pace (the fast path, some 2 ns a pair): there
// starting threads would cost more than it saves. Ctrl-C is answered between chunks.
// Cost: the library's, plus one copy of the statuses and one pass to count them.
#include <R.h>
#include <Rinternals.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "blocks.h"
#include "korval-r.h"
#include "korval.h"

namespace {

struct CheckJob {
  const double *rowvar;
  double A, B;
  const std::int32_t *labels, *ngroups;
  std::int32_t n, M;
  std::int64_t N;             // the stride of status
  int *status;               // N x M, from the first row of the blocks
  std::int32_t **buffer;     // per worker: `most` rows x M
  int workers;
};

void release(void *ctx) {
  CheckJob *j = static_cast<CheckJob *>(ctx);
  if (j->buffer) {
    for (int t = 0; t < j->workers; ++t) std::free(j->buffer[t]);
    std::free(j->buffer);
  }
  std::free(j);
}

bool compute(void *ctx, int worker, std::int64_t, std::int64_t first, std::int64_t count) {
  CheckJob *j = static_cast<CheckJob *>(ctx);
  std::int32_t *buf = j->buffer[worker];
  const std::int32_t dims[2] = {static_cast<std::int32_t>(count), j->n};
  check(dims, j->rowvar + first, &j->A, &j->B, j->labels, &j->M, j->ngroups, buf);
  for (std::int64_t m = 0; m < j->M; ++m) {
    std::memcpy(j->status + first + m * j->N, buf + m * count,
                static_cast<std::size_t>(count) * sizeof(std::int32_t));
  }
  return true;
}

}  // namespace

// rowvar N doubles; A, B one double each; labels M x n integers; ngroups M integers; threads
// the most threads to use. Returns the N x M integer matrix of statuses with attribute
// "counts", how many pairs have status 0, 1, 2, 3 and 4; or a string for what could not be
// had ("memory", "threads").
extern "C" SEXP korval_check(SEXP rowvar, SEXP A_, SEXP B_, SEXP labels, SEXP ngroups,
                             SEXP threads_) {
  const int N = Rf_length(rowvar), M = Rf_nrows(labels), n = Rf_ncols(labels);
  int threads = Rf_asInteger(threads_);
  if (threads < 1) threads = 1;
  SEXP status = PROTECT(Rf_allocMatrix(INTSXP, N, M));
  SEXP counts = PROTECT(Rf_allocVector(INTSXP, 5));
  Rf_setAttrib(status, Rf_install("counts"), counts);
  int *out = INTEGER(status), *count = INTEGER(counts);
  const double A = Rf_asReal(A_), B = Rf_asReal(B_);
  // Chunks of rows here, timed, while the rest would take less than 2 ms at their pace.
  const int head = static_cast<int>(16384 / M < N ? (16384 / M > 1 ? 16384 / M : 1) : N);
  std::int32_t *buf = reinterpret_cast<std::int32_t *>(
      R_alloc(static_cast<std::size_t>(head) * M, sizeof(std::int32_t)));
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  while (done < N) {
    const int rows = N - done < head ? N - done : head;
    const std::int32_t dims[2] = {rows, n};
    check(dims, REAL(rowvar) + done, &A, &B, INTEGER(labels), &M, INTEGER(ngroups), buf);
    for (std::int64_t m = 0; m < M; ++m) {
      std::memcpy(out + done + m * static_cast<std::int64_t>(N), buf + m * rows,
                  static_cast<std::size_t>(rows) * sizeof(std::int32_t));
    }
    done += rows;
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (took / done * (N - done) > 2e-3) break;
    R_CheckUserInterrupt();
  }
  const int rest = N - done;
  if (rest > 0) {
    // Everything that can raise an R error comes before the job is made.
    SEXP cont = PROTECT(R_MakeUnwindCont());
    const char *trouble = nullptr;
    const std::int64_t most_rows = 65536 / M > 1 ? 65536 / M : 1;
    const std::int64_t most = most_rows < rest ? most_rows : rest;
    std::int64_t blocks = (rest + most - 1) / most * 8;
    int workers = threads < blocks ? threads : static_cast<int>(blocks);
    if (workers > 1024) workers = 1024;
    CheckJob *j = static_cast<CheckJob *>(std::calloc(1, sizeof(CheckJob)));
    if (j) {
      j->rowvar = REAL(rowvar) + done;
      j->A = A;
      j->B = B;
      j->labels = INTEGER(labels);
      j->ngroups = INTEGER(ngroups);
      j->n = n;
      j->M = M;
      j->N = N;
      j->status = out + done;
      j->workers = workers;
      j->buffer = static_cast<std::int32_t **>(std::calloc(workers, sizeof(std::int32_t *)));
      for (int t = 0; j->buffer && t < workers; ++t) {
        j->buffer[t] = static_cast<std::int32_t *>(
            std::malloc(static_cast<std::size_t>(most * M) * sizeof(std::int32_t)));
        if (!j->buffer[t]) trouble = "memory";
      }
      if (!j->buffer) trouble = "memory";
    } else {
      trouble = "memory";
    }
    if (trouble) {
      if (j) release(j);
    } else {
      const korval_r::Blocks work = {compute, release, j, 1, rest, most, workers};
      trouble = korval_r::run_blocks(work, cont);  // releases j
    }
    UNPROTECT(1);
    if (trouble) {
      UNPROTECT(2);
      return Rf_mkString(trouble);
    }
  }
  for (int c = 0; c < 5; ++c) count[c] = 0;
  const R_xlen_t cells = XLENGTH(status);
  for (R_xlen_t e = 0; e < cells; ++e) {
    if (out[e] >= 0 && out[e] < 5) ++count[out[e]];
  }
  UNPROTECT(2);
  return status;
}

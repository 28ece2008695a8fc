// The package's calls of the library: a table of like, loglike or product computed in blocks
// of rows (and, where one row is costly, of groupings or matrices) on worker threads, while
// R's thread waits in short slices and answers Ctrl-C.
//
// Method: the blocks are run by run_blocks (blocks.h): rows taken by the workers from one
// atomic cursor, a block at a time, while R's thread waits in slices of 20 ms and answers
// Ctrl-C; on an interrupt the workers stop after their current block, are joined and their
// buffers freed before R goes on unwinding, so no partial table is returned. Each worker
// copies its block's rows into buffers of its own (the routines take a whole table), calls
// the library routine on them and copies the results into the R matrix. A row's values do not
// depend on the other rows of the call, so every block size and thread count gives the bits
// of one call on one thread. No worker touches R: they use addresses taken before they start.
// A cost model of the fast path (block_cost) gives the most rows a block may take and the
// groupings (or matrices) of a chunk; the blocks are then sized by their measured time, so
// rows that take loglike's careful path (s = 1e-300, A = 1e13: some 300 times slower) make
// blocks smaller rather than longer.
// Special cases: a call whose whole table costs about 0.2 ms or less by the model runs on R's
// thread in one library call. The scratch that like takes (8 (3n^2 + n) bytes plus 12 per
// row of a call) is obtained and freed on every worker thread at once before the workers
// start, with fewer workers when it cannot be had for all. like and loglike write NaN to
// every element when their scratch cannot be had after all: a block of NaN alone is computed
// again once the memory is seen to be there, else the call returns the string "scratch" (the
// R code tries again on half the threads, then reports it). A worker that cannot be started
// leaves its share to the others.
// Cost: the library's, plus one copy of the data rows and of the results.
#include <R.h>
#include <Rinternals.h>
#include <sched.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "blocks.h"
#include "korval-r.h"
#include "korval.h"

namespace {

enum Kind { kLike = 0, kLoglike = 1, kProduct = 2 };

struct Worker {
  double *rows, *out;  // the block's data rows and results
};

struct Job {
  Kind kind;
  // The whole call: data N x n; like and loglike: rowvar, A, B, labels M x n, ngroups; product:
  // K matrices of n x n. cols is M or K.
  const double *data, *rowvar, *mats;
  double A, B;
  const std::int32_t *labels, *ngroups;
  std::int64_t N, n, cols;
  double *out;  // N x cols
  // Blocks: rows of `rows` (the last one shorter) by columns of `chunk`.
  std::int64_t rows, chunk, row_blocks, blocks;
  std::int32_t *chunk_labels;  // like, loglike: each chunk's labels, chunk x n, one after another
  int workers;
  Worker *worker;
};

// The scratch of one like call of `rows` rows: 8 (3n^2 + n) + 12 rows bytes, or more than any
// heap can give when that overflows.
std::uint64_t like_scratch(std::int64_t n, std::int64_t rows) {
  const std::uint64_t un = static_cast<std::uint64_t>(n);
  std::uint64_t bytes = 0, t = 0;
  if (__builtin_mul_overflow(un, un, &t) || __builtin_mul_overflow(t, std::uint64_t{3}, &t) ||
      __builtin_add_overflow(t, un, &t) || __builtin_mul_overflow(t, std::uint64_t{8}, &bytes) ||
      __builtin_add_overflow(bytes, 12 * static_cast<std::uint64_t>(rows), &bytes))
    return UINT64_MAX;
  return bytes;
}

// A little more than the scratch of one loglike call of `rows` rows and g groupings.
std::uint64_t loglike_scratch(std::int64_t n, std::int64_t g, std::int64_t rows) {
  const long double bytes = 64.0L * g * n + 1024.0L * (n + 1) + rows + 65536.0L;
  return bytes >= 1.8e19L ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

// Whether this thread can have `bytes` from the heap now (they are freed again).
bool can_have(std::uint64_t bytes) {
  if (bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) return false;
  void *p = std::malloc(static_cast<std::size_t>(bytes));
  std::free(p);
  return p != nullptr;
}

// One library call on rows i0 .. i0 + r - 1 and the columns of chunk cb.
void call(Job *j, std::int64_t cb, std::int64_t i0, std::int64_t r, const double *x, double *dest) {
  const std::int64_t c0 = cb * j->chunk, g = (j->cols - c0 < j->chunk) ? j->cols - c0 : j->chunk;
  const std::int64_t n = j->n;
  if (j->kind == kProduct) {
    const std::int32_t dims[3] = {static_cast<std::int32_t>(r), static_cast<std::int32_t>(n),
                                  static_cast<std::int32_t>(g)};
    product(x, dims, j->mats + c0 * n * n, dest);
  } else {
    const std::int32_t dims[2] = {static_cast<std::int32_t>(r), static_cast<std::int32_t>(n)};
    const std::int32_t M = static_cast<std::int32_t>(g);
    const std::int32_t *labels =
        j->chunk == j->cols ? j->labels : j->chunk_labels + cb * j->chunk * n;
    (j->kind == kLike ? like : loglike)(x, dims, j->rowvar + i0, &j->A, &j->B, labels, &M,
                                        j->ngroups + c0, dest);
  }
}

bool all_nan(const double *v, std::int64_t count) {
  for (std::int64_t e = 0; e < count; ++e)
    if (!std::isnan(v[e])) return false;
  return count > 0;
}

// Rows i0 .. i0 + r - 1 under the columns of chunk cb, through the worker's buffers rows and
// out when r < N. like and loglike write NaN everywhere when they cannot have their scratch:
// a block of NaN alone is computed again once the memory is seen to be there, and false is
// returned when it is not.
bool compute(Job *j, std::int64_t cb, std::int64_t i0, std::int64_t r, double *rows, double *out) {
  const std::int64_t c0 = cb * j->chunk, g = (j->cols - c0 < j->chunk) ? j->cols - c0 : j->chunk;
  const std::int64_t N = j->N, n = j->n;
  const double *x = j->data + i0;
  if (r < N) {
    for (std::int64_t k = 0; k < n; ++k)
      std::memcpy(rows + k * r, j->data + i0 + k * N, static_cast<std::size_t>(r) * sizeof(double));
    x = rows;
  }
  double *dest = (r < N) ? out : j->out + c0 * N;
  call(j, cb, i0, r, x, dest);
  if (j->kind != kProduct && all_nan(dest, r * g)) {
    // like's scratch and then some: the column maps it also asks for when it can (128n bytes).
    std::uint64_t bytes = j->kind == kLike ? like_scratch(n, r) : loglike_scratch(n, g, r);
    const std::uint64_t maps = 256 * static_cast<std::uint64_t>(n) + 65536;
    if (j->kind == kLike && __builtin_add_overflow(bytes, maps, &bytes)) bytes = UINT64_MAX;
    if (!can_have(bytes)) return false;
    call(j, cb, i0, r, x, dest);
    if (all_nan(dest, r * g) && !can_have(bytes)) return false;
  }
  if (r < N)
    for (std::int64_t m = 0; m < g; ++m)
      std::memcpy(j->out + i0 + (c0 + m) * N, out + m * r,
                  static_cast<std::size_t>(r) * sizeof(double));
  return true;
}

void free_job(Job *j) {
  if (j->worker) {
    for (int t = 0; t < j->workers; ++t) {
      std::free(j->worker[t].rows);
      std::free(j->worker[t].out);
    }
    std::free(j->worker);
  }
  std::free(j->chunk_labels);
  std::free(j);
}

// The callbacks of run_blocks.
bool compute_block(void *ctx, int worker, std::int64_t chunk, std::int64_t first,
                   std::int64_t count) {
  Job *j = static_cast<Job *>(ctx);
  return compute(j, chunk, first, count, j->worker[worker].rows, j->worker[worker].out);
}

void release_job(void *ctx) { free_job(static_cast<Job *>(ctx)); }

// Estimated cost, in nanoseconds of this machine's order, of a block of r rows by g columns.
double block_cost(const Job *j, double r, double g, double distinct) {
  const double n = static_cast<double>(j->n);
  switch (j->kind) {
    case kLike: {
      // Per distinct variance of the block and grouping, its precision matrix; per pair, the
      // quadratic form.
      const double shared = r < distinct ? r : distinct;
      return g * (shared * (n * n * n / 8 + 16) + r * (n * n / 2 + 16));
    }
    case kLoglike:
      return g * r * (n / 2 + 16) + 8 * g * n;
    default:
      return g * r * (n * n / 2 + 4);
  }
}

// Chooses the block shape: blocks of about 10 ms, at least four per worker where the rows allow
// it, rows in multiples of 64 where there are more than 64.
void shape_blocks(Job *j, int threads, double distinct) {
  const double target = 1e7;
  const double N = static_cast<double>(j->N);
  std::int64_t chunk = j->cols;
  const double r0 = N < 64 ? N : 64;
  if (block_cost(j, r0, static_cast<double>(chunk), distinct) > target) {
    const double g = target / block_cost(j, r0, 1, distinct);
    chunk = g < 1 ? 1 : static_cast<std::int64_t>(g);
  }
  const double g = static_cast<double>(chunk);
  // The largest row count within the target (cost grows with r), by bisection.
  std::int64_t lo = 1, hi = j->N;
  if (block_cost(j, N, g, distinct) <= target) {
    lo = j->N;
  } else {
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo + 1) / 2;
      if (block_cost(j, static_cast<double>(mid), g, distinct) <= target)
        lo = mid;
      else
        hi = mid - 1;
    }
  }
  std::int64_t rows = lo;
  const std::int64_t chunks = (j->cols + chunk - 1) / chunk;
  const std::int64_t want = 4 * static_cast<std::int64_t>(threads);
  if (threads > 1 && chunks * ((j->N + rows - 1) / rows) < want) {
    const std::int64_t per = (j->N + (want / chunks) - 1) / (want / chunks > 0 ? want / chunks : 1);
    if (per < rows) rows = per;
  }
  if (rows > 64) rows = (rows + 63) / 64 * 64;
  if (rows < 1) rows = 1;
  if (rows > j->N) rows = j->N;
  j->rows = rows;
  j->chunk = chunk;
  j->row_blocks = (j->N + rows - 1) / rows;
  j->blocks = j->row_blocks * chunks;
}

SEXP fail(const char *what) { return Rf_mkString(what); }

}  // namespace

// kind: 0 like, 1 loglike, 2 product. data N x n (double matrix); rowvar N doubles; A, B
// doubles; labels M x n integers; ngroups M integers; mats n x n x K doubles (product); cols M
// or K; threads >= 1; distinct, the number of distinct row variances (like's cost). Returns
// the N x cols table, or a string naming what could not be had ("scratch", "memory",
// "threads").
extern "C" SEXP korval_table(SEXP kind_, SEXP data_, SEXP rowvar_, SEXP A_, SEXP B_, SEXP labels_,
                             SEXP ngroups_, SEXP mats_, SEXP cols_, SEXP threads_, SEXP distinct_) {
  const int kind = Rf_asInteger(kind_);
  const std::int64_t N = Rf_nrows(data_), n = Rf_ncols(data_);
  const std::int64_t cols = static_cast<std::int64_t>(Rf_asReal(cols_));
  int threads = Rf_asInteger(threads_);
  if (threads < 1) threads = 1;
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(N), static_cast<int>(cols)));
  if (N == 0 || cols == 0) {
    UNPROTECT(1);
    return result;
  }
  // Everything that can raise an R error comes before the job is made.
  SEXP cont = PROTECT(R_MakeUnwindCont());
  const double distinct = Rf_asReal(distinct_);
  Job *j = static_cast<Job *>(std::calloc(1, sizeof(Job)));
  if (!j) {
    UNPROTECT(2);
    return fail("memory");
  }
  j->kind = static_cast<Kind>(kind);
  j->data = REAL(data_);
  j->N = N;
  j->n = n;
  j->cols = cols;
  j->out = REAL(result);
  if (kind == kProduct) {
    j->mats = REAL(mats_);
  } else {
    j->rowvar = REAL(rowvar_);
    j->A = Rf_asReal(A_);
    j->B = Rf_asReal(B_);
    j->labels = INTEGER(labels_);
    j->ngroups = INTEGER(ngroups_);
  }
  shape_blocks(j, threads, distinct);

  const char *trouble = nullptr;
  int workers = threads;
  if (workers > j->blocks) workers = static_cast<int>(j->blocks);
  if (workers > 1024) workers = 1024;
  // Small tables: one library call here (compute reports scratch that cannot be had).
  if (block_cost(j, static_cast<double>(N), static_cast<double>(cols), distinct) <= 2e5) {
    j->rows = N;
    j->chunk = cols;
    j->row_blocks = j->blocks = 1;
    const bool ok = compute(j, 0, 0, N, nullptr, nullptr);
    free_job(j);
    UNPROTECT(2);
    return ok ? result : fail("scratch");
  }
  // The workers' scratch, held on as many threads at once.
  if (kind == kLike) {
    const std::uint64_t bytes = like_scratch(n, j->rows);
    while (workers > 1 && !korval_r::scratch_available(bytes, workers)) workers /= 2;
    if (!korval_r::scratch_available(bytes, workers)) trouble = "scratch";
  }
  if (!trouble && j->chunk < cols && kind != kProduct) {
    // Each chunk's labels, chunk x n: rows c0 .. c0 + g - 1 of labels (the last chunk shorter,
    // padded).
    const std::int64_t chunks = (cols + j->chunk - 1) / j->chunk;
    j->chunk_labels = static_cast<std::int32_t *>(
        std::calloc(static_cast<std::size_t>(chunks * j->chunk * n), sizeof(std::int32_t)));
    if (!j->chunk_labels) {
      trouble = "memory";
    } else {
      for (std::int64_t c = 0; c < chunks; ++c) {
        const std::int64_t c0 = c * j->chunk, g = (cols - c0 < j->chunk) ? cols - c0 : j->chunk;
        std::int32_t *to = j->chunk_labels + c * j->chunk * n;
        for (std::int64_t k = 0; k < n; ++k)
          for (std::int64_t m = 0; m < g; ++m) to[m + k * g] = j->labels[c0 + m + k * cols];
      }
    }
  }
  if (!trouble) {
    j->worker =
        static_cast<Worker *>(std::calloc(static_cast<std::size_t>(workers), sizeof(Worker)));
    if (!j->worker) trouble = "memory";
  }
  if (!trouble) {
    j->workers = workers;
    // Each worker's buffers hold j->rows rows, the most a block takes (blocks start smaller).
    for (int t = 0; t < workers && !trouble; ++t) {
      Worker &w = j->worker[t];
      w.rows = static_cast<double *>(
          std::malloc(static_cast<std::size_t>(j->rows * (n > 0 ? n : 1)) * sizeof(double)));
      w.out = static_cast<double *>(
          std::malloc(static_cast<std::size_t>(j->rows * j->chunk) * sizeof(double)));
      if (!w.rows || !w.out) trouble = "memory";
    }
  }
  if (trouble) {
    free_job(j);
    UNPROTECT(2);
    return fail(trouble);
  }
  const std::int64_t chunks = (cols + j->chunk - 1) / j->chunk;
  const korval_r::Blocks work = {compute_block, release_job, j, chunks, N, j->rows, workers};
  trouble = korval_r::run_blocks(work, cont);  // releases j
  UNPROTECT(2);
  // A block that could not have its memory: like's or loglike's scratch.
  if (trouble && std::strcmp(trouble, "memory") == 0) trouble = "scratch";
  return trouble ? fail(trouble) : result;
}

// The number of cores this process may run on.
extern "C" SEXP korval_cores(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int count = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
  return Rf_ScalarInteger(count > 0 ? count : 1);
}
